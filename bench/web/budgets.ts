// The front end's budgets: the size of every built page file compressed as
// the program embeds it (Brotli), and the first paint of the main page in
// headless Chromium against the bridge fake.
//
//   node budgets.js [paint runs, default 21]
//
// Goals: all files together at most 160 KB compressed; first paint of the
// main page at most 200 ms (median).

import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { constants, brotliCompressSync } from 'node:zlib';
import { startHarness } from '../../web/test/harness/browser';
import { env } from '../../web/test/harness/env';

const SIZE_GOAL = 160 * 1024;
const PAINT_GOAL_MS = 200;

function sizes(): void {
  const dist = env.dist();
  const files = readdirSync(dist, { recursive: true })
    .map(String)
    .filter((f) => /\.(html|js|css)$/.test(f))
    .sort();
  let raw = 0;
  let packed = 0;
  console.log('file                                    bytes   brotli');
  for (const file of files) {
    const body = readFileSync(path.join(dist, file));
    const compressed = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    raw += body.length;
    packed += compressed;
    console.log(`${file.padEnd(36)} ${String(body.length).padStart(8)} ${String(compressed).padStart(8)}`);
  }
  console.log(`${'total'.padEnd(36)} ${String(raw).padStart(8)} ${String(packed).padStart(8)}`);
  console.log(
    `bundle: ${files.length} files, ${(packed / 1024).toFixed(1)} KiB compressed (goal ≤ ${SIZE_GOAL / 1024} KiB): ${packed <= SIZE_GOAL ? 'met' : 'MISSED'}`,
  );
}

const median = (values: number[]) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2;
};

async function firstPaint(runs: number): Promise<void> {
  const h = await startHarness();
  try {
    const paints: number[] = [];
    const contentful: number[] = [];
    // The same measure for a one-line page in a fresh context: what the
    // browser and the machine cost before any of our files count.
    const baseline: number[] = [];
    // One warm-up load, not counted: the browser's own first start.
    for (let i = 0; i <= runs; i++) {
      const t = await h.open('index.html');
      await t.page.locator('.title-bar').waitFor();
      const [fp, fcp] = await t.page.evaluate(() =>
        ['first-paint', 'first-contentful-paint'].map((name) => performance.getEntriesByName(name)[0]?.startTime ?? NaN),
      );
      await t.close();
      const context = await h.browser.newContext();
      const blank = await context.newPage();
      await blank.goto('data:text/html,<!doctype html><p>Orvan</p>');
      await blank.waitForFunction(() => performance.getEntriesByName('first-paint').length > 0);
      const bp = await blank.evaluate(() => performance.getEntriesByName('first-paint')[0]!.startTime);
      await context.close();
      if (i === 0) continue;
      paints.push(fp!);
      contentful.push(fcp!);
      baseline.push(bp);
    }
    const fmt = (v: number) => v.toFixed(1);
    const p = median(paints);
    console.log(
      `first paint of index.html over ${runs} loads: median ${fmt(p)} ms, min ${fmt(Math.min(...paints))}, max ${fmt(Math.max(...paints))} (goal ≤ ${PAINT_GOAL_MS} ms): ${p <= PAINT_GOAL_MS ? 'met' : 'MISSED'}`,
    );
    console.log(`first contentful paint: median ${fmt(median(contentful))} ms`);
    console.log(`first paint of a one-line page (the machine's floor): median ${fmt(median(baseline))} ms`);
  } finally {
    await h.close();
  }
}

const runs = Number(process.argv[2] ?? 21);
sizes();
firstPaint(Number.isInteger(runs) && runs > 0 ? runs : 21).catch((e) => {
  console.error(e);
  process.exit(1);
});
