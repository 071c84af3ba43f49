// A small W3C WebDriver client for WebKitWebDriver driving the real
// program: the driver starts the program (its binary and arguments go in
// the session's capabilities) with the driver's own environment. Only what
// the mail budgets use is here; every call is bounded in time.

import { spawn, type ChildProcess } from 'node:child_process';
import { createServer, connect } from 'node:net';

const CALL_TIMEOUT_MS = 180_000;

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function waitFor<T>(what: string, probe: () => Promise<T | null | undefined | false>, timeoutMs = 120_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

export class WebDriver {
  private constructor(
    readonly process: ChildProcess,
    private readonly base: string,
  ) {}

  static async start(env: NodeJS.ProcessEnv): Promise<WebDriver> {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], { env, stdio: 'ignore' });
    const driver = new WebDriver(child, `http://127.0.0.1:${port}`);
    await waitFor('WebKitWebDriver', async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
      return new Promise<boolean>((resolve) => {
        const socket = connect(port, '127.0.0.1');
        socket.once('connect', () => {
          socket.destroy();
          resolve(true);
        });
        socket.once('error', () => resolve(false));
      });
    });
    return driver;
  }

  async call<T>(method: string, path: string, body?: unknown): Promise<T> {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
      signal: AbortSignal.timeout(CALL_TIMEOUT_MS),
    });
    const answer = (await response.json()) as { value: T };
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  // A session on a new run of `binary`; the program ends with it.
  async session(binary: string, args: string[]): Promise<Session> {
    const value = await this.call<{ sessionId: string }>('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    const session = new Session(this, value.sessionId);
    await session.call('POST', '/timeouts', { script: CALL_TIMEOUT_MS });
    return session;
  }

  async close(): Promise<void> {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    const ended = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), 30_000);
    await ended;
    clearTimeout(timer);
  }
}

// A function run in the page: its text and its arguments go over the wire.
type PageFunction<A extends unknown[], R> = (...args: A) => R | Promise<R>;

export class Session {
  constructor(
    private readonly driver: WebDriver,
    private readonly id: string,
  ) {}

  call<T>(method: string, path: string, body?: unknown): Promise<T> {
    return this.driver.call<T>(method, `/session/${this.id}${path}`, body);
  }

  async delete(): Promise<void> {
    await this.driver.call('DELETE', `/session/${this.id}`);
  }

  // Switches to the program's window whose page address ends with `suffix`.
  async windowWithUrl(suffix: string): Promise<string> {
    return waitFor(`a window showing ${suffix}`, async () => {
      for (const handle of await this.call<string[]>('GET', '/window/handles')) {
        try {
          await this.call('POST', '/window', { handle });
          const url = await this.call<string>('GET', '/url');
          if (url.split('#')[0]!.endsWith(suffix)) return handle;
        } catch {
          // A window closing while we look.
        }
      }
      return null;
    });
  }

  // A PNG of the first element `css` selects, as the page paints it.
  async screenshot(css: string): Promise<Buffer> {
    const found = await this.call<Record<string, string>>('POST', '/element', { using: 'css selector', value: css });
    const element = Object.values(found)[0]!;
    return Buffer.from(await this.call<string>('GET', `/element/${element}/screenshot`), 'base64');
  }

  // Runs `fn` in the page with `args` and answers what it answers (awaited
  // when it is a promise).
  async run<A extends unknown[], R>(fn: PageFunction<A, R>, ...args: A): Promise<R> {
    const script =
      'const done = arguments[arguments.length - 1];' +
      `Promise.resolve().then(() => (${fn.toString()}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))` +
      '.then((value) => done({ value: value === undefined ? null : value }), (e) => done({ error: String(e && e.stack || e) }));';
    const answer = await this.call<{ value?: R; error?: string }>('POST', '/execute/async', { script, args });
    if (answer.error !== undefined) throw new Error(`in the page: ${answer.error}`);
    return answer.value as R;
  }
}
