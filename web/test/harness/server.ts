// A static server on loopback for the built pages, with the headers the
// framework's page scheme sends: the content-security policy with the hash of
// every bundled script on HTML responses, and nosniff on all of them.

import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export interface PageServer {
  origin: string;
  policy: string;
  close(): Promise<void>;
}

function files(dir: string): Map<string, Buffer> {
  const out = new Map<string, Buffer>();
  for (const rel of readdirSync(dir, { recursive: true }).map(String)) {
    const full = path.join(dir, rel);
    try {
      out.set('/' + rel.split(path.sep).join('/'), readFileSync(full));
    } catch {
      // A folder.
    }
  }
  return out;
}

export function pagePolicy(table: Map<string, Buffer>): string {
  const hashes = [...table]
    .filter(([p]) => p.endsWith('.js'))
    .map(([, body]) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`)
    .sort();
  return [
    "default-src 'self'",
    `script-src 'self' 'unsafe-inline' ${hashes.join(' ')}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' orvan-img: data: blob:",
    "frame-src 'self' data: http: https:",
  ].join('; ');
}

export async function startPageServer(dist: string): Promise<PageServer> {
  const table = files(dist);
  const policy = pagePolicy(table);
  const server: Server = createServer((req, res) => {
    const pathname = new URL(req.url ?? '/', 'http://x').pathname;
    const key = pathname === '/' ? '/index.html' : pathname;
    const body = table.get(key);
    res.setHeader('X-Content-Type-Options', 'nosniff');
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const type = TYPES[path.extname(key)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
