// The mail view's budgets, in headless Chromium against the bridge fake over
// an inbox of 20,000 threads:
//   - the first screen of the thread list, from the moment the list's answer
//     reaches the page until the frame showing its rows is painted;
//   - the frames of scrolling the list: the work of each frame, from its
//     scroll event to the end of its painting, as the page scrolls every
//     page of 100 threads from top to bottom and back;
//   - the reader: a 200 KB HTML message, from the moment its answer reaches
//     the page until its frame has loaded the body and is painted.
//
//   node mail-budgets.js [runs, default 15] [list] [scroll] [reader]
//
// Naming parts measures only those (all three by default).
//
// With ORVAN_BENCH_TRACES=<folder> each trace is kept there as JSON
// (list-N, scroll-N, reader-N), to be opened in the browser's performance
// panel; those traces sample the scripts' stacks too, which costs the page
// some time of its own.
//
// Goals: first screen ≤ 100 ms, scroll frame ≤ 16 ms at p95, the 200 KB
// message ≤ 100 ms (printed for its first screen and for the whole of it).
// Each figure is printed as wall time and as the time the page's main thread
// ran (from a trace of the browser): on a shared, loaded machine the first
// stretches with the load, the second much less.

import { mkdirSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import path from 'node:path';
import type { ThreadSummaryDto } from '../../web/src/lib/types';
import '../../web/test/fake/protocol';
import { INBOX_THREADS, inboxThreads, messageIdOf, messageView, newsletterHtml, NEWSLETTER_THREAD } from '../../web/test/fake/fixtures';
import { startHarness, type Harness, type TestPage } from '../../web/test/harness/browser';

const FIRST_SCREEN_GOAL_MS = 100;
const SCROLL_FRAME_GOAL_MS = 16;
const READER_GOAL_MS = 100;
const PER_PAGE = 100;
// Pages of the inbox the scroll measure walks through.
const SCROLL_PAGES = 5;
const VIEW = { width: 1400, height: 900 };
const SETTINGS = { threadPerPage: PER_PAGE, summaryOn: { '1': true } };

function percentile(values: number[], p: number): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))]!;
}

// The machine's load (one minute's average) as a figure is taken: the wall
// times grow with it.
const load = () => loadavg()[0]!.toFixed(1);

function report(name: string, values: number[], goal: number, at: 50 | 95): void {
  const f = (v: number) => v.toFixed(1);
  const measured = percentile(values, at);
  console.log(
    `${name}: ${at === 50 ? 'median' : 'p95'} ${f(measured)} ms (n ${values.length}, min ${f(Math.min(...values))}, ` +
      `p50 ${f(percentile(values, 50))}, p95 ${f(percentile(values, 95))}, max ${f(Math.max(...values))}; ` +
      `goal ≤ ${goal} ms): ${measured <= goal ? 'met' : 'MISSED'}`,
  );
}

async function openMain(h: Harness): Promise<TestPage> {
  const t = await h.open('index.html', { viewport: VIEW, answers: { ui_config_get: { value: JSON.stringify(SETTINGS) } } });
  await t.waitForCall('main_window_ready');
  return t;
}

// What the page waits for: the list's rows; the message's first screen (its
// heading is in the frame); the whole message (its last link is in the
// frame and the frame has loaded).
type Ready = 'rows' | 'reader-first' | 'reader-whole';

// In the page: lets the held answers of `cmd` go and answers, for each of
// `ready` in turn, the time until it is in the document and the frame
// showing it has been painted (a task posted from a frame's animation
// callback runs once that frame's painting is done). Self-contained: it
// runs in the page.
function releaseAndWait([cmd, ready]: [string, Ready[]]): Promise<number[]> {
  return new Promise((resolve) => {
    const shown = (what: Ready) => {
      if (what === 'rows') return document.querySelectorAll('.tl-row').length > 10;
      const doc = document.querySelector<HTMLIFrameElement>('iframe.message-frame')?.contentDocument;
      if (!doc) return false;
      if (what === 'reader-first') return doc.querySelector('h1') !== null;
      return doc.readyState === 'complete' && doc.querySelector('a[data-jurl$="/unsubscribe"]') !== null;
    };
    const times: number[] = [];
    let found = 0;
    let start = 0;
    const check = () => {
      for (; found < ready.length && shown(ready[found]!); found++) {
        // Shown in this frame: its painting ends before the posted task runs.
        const at = found;
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          times[at] = performance.now() - start;
          // Marks the moment in the trace, for the main thread's time until then.
          console.timeStamp(`ready ${at}`);
          if (times.filter((v) => v !== undefined).length === ready.length) resolve(times);
        };
        channel.port2.postMessage(null);
      }
      if (found < ready.length) requestAnimationFrame(check);
    };
    // The answer goes in a task of its own: the main thread's time is
    // counted from the start of the task the mark is in, and the task this
    // evaluation runs in can hold earlier work (in one trace it had begun a
    // second before, with half a second of the thread's time).
    const release = new MessageChannel();
    release.port1.onmessage = () => {
      start = performance.now();
      console.timeStamp('release');
      window.__fake!.release(cmd);
      requestAnimationFrame(check);
    };
    release.port2.postMessage(null);
  });
}

// In the page: the time from an animation callback to the end of that
// frame's painting with nothing to do: the machine's floor under the
// figures above.
function idleFrame(): Promise<number> {
  return new Promise((resolve) =>
    requestAnimationFrame(() => {
      const start = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now() - start);
      channel.port2.postMessage(null);
    }),
  );
}

// The page's main thread as a trace of the browser shows it: each task's
// start, and the time the thread actually ran it (a loaded machine stretches
// the wall time of a task, not the time it ran).
interface MainTask {
  ts: number;
  end: number;
  cpuMs: number;
  frame: boolean;
}

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  dur?: number;
  tdur?: number;
  args?: { name?: string; data?: { message?: string } };
}

const traceDir = process.env['ORVAN_BENCH_TRACES'];
const traceCount = new Map<string, number>();

interface Traced<T> {
  value: T;
  tasks: MainTask[];
  // When the page let the answer go, and each of its "ready" marks.
  release: number;
  marks: number[];
}

async function traced<T>(h: Harness, t: TestPage, name: string, run: () => Promise<T>): Promise<Traced<T>> {
  const categories = ['devtools.timeline', 'disabled-by-default-devtools.timeline'];
  if (traceDir) categories.push('v8.execute', 'disabled-by-default-v8.cpu_profiler');
  await h.browser.startTracing(t.page, { categories });
  const value = await run();
  const trace = await h.browser.stopTracing();
  if (traceDir) {
    const n = (traceCount.get(name) ?? 0) + 1;
    traceCount.set(name, n);
    mkdirSync(traceDir, { recursive: true });
    writeFileSync(path.join(traceDir, `${name}-${n}.json`), trace);
  }
  const events = (JSON.parse(trace.toString()) as { traceEvents: TraceEvent[] }).traceEvents;
  const main = new Set(
    events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}/${e.tid}`),
  );
  const tasks = events
    .filter((e) => e.ph === 'X' && (e.name === 'RunTask' || e.name === 'FireAnimationFrame') && main.has(`${e.pid}/${e.tid}`))
    .map((e) => ({
      ts: e.ts,
      end: e.ts + (e.dur ?? 0),
      cpuMs: e.name === 'RunTask' ? (e.tdur ?? 0) / 1000 : 0,
      frame: e.name === 'FireAnimationFrame',
    }))
    .sort((a, b) => a.ts - b.ts);
  // The page's marks: its release of the answer, then each "ready N".
  const stamps = events.filter((e) => e.name === 'TimeStamp').sort((a, b) => a.ts - b.ts);
  const release = stamps.find((e) => e.args?.data?.message === 'release')?.ts ?? 0;
  const marks = stamps.filter((e) => e.args?.data?.message?.startsWith('ready ')).map((e) => e.ts);
  return { value, tasks, release, marks };
}

// The main thread's time in the tasks that ran from `from` (the task running
// then included) until `until`.
const cpuOf = (tasks: MainTask[], from = 0, until = Infinity) =>
  tasks.reduce((sum, task) => (task.end > from && task.ts < until ? sum + task.cpuMs : sum), 0);

// The main thread's time of each frame: the tasks from one animation frame
// to the next.
function cpuPerFrame(tasks: MainTask[]): number[] {
  const frames: number[] = [];
  for (const task of tasks) {
    if (task.frame) frames.push(0);
    else if (frames.length > 0) frames[frames.length - 1]! += task.cpuMs;
  }
  return frames.slice(1, -1);
}

async function firstScreen(h: Harness, runs: number): Promise<{ wall: number[]; cpu: number[] }> {
  const times: number[] = [];
  const cpu: number[] = [];
  const firstPage: ThreadSummaryDto[] = inboxThreads().slice(0, PER_PAGE);
  for (let i = 0; i <= runs; i++) {
    const t = await openMain(h);
    await t.answer('list_threads', { value: firstPage, held: true });
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
    await t.waitForCall('list_threads');
    const { value, tasks, release, marks } = await traced(h, t, 'list', () =>
      t.page.evaluate(releaseAndWait, ['list_threads', ['rows']] as [string, Ready[]]),
    );
    await t.close();
    // The first run warms the browser up.
    if (i > 0) times.push(value[0]!), cpu.push(cpuOf(tasks, release, marks[0]));
  }
  return { wall: times, cpu };
}

// In the page: scrolls the list from top to bottom and back in steps of a
// mouse wheel's notch, one step a frame, and answers each frame's work: from
// its scroll event until its painting is done. The bench reads nothing of
// the layout while it scrolls (the number of steps comes from one reading
// before): a read in its animation callback laid the page out there, inside
// the frame it measures, and a scroll written there did the same once the
// scroll event's rendering had changed the rows. The next step is written
// after the frame is painted, when the layout is clean.
function scrollAndMeasure(): Promise<number[]> {
  return new Promise((resolve) => {
    const el = document.querySelector<HTMLElement>('.tl-scroll')!;
    const NOTCH = 120;
    const max = el.scrollHeight - el.clientHeight;
    const steps = Math.ceil(max / NOTCH);
    // Down, up, and a few more up at the top, which scroll nothing.
    const moves = [...Array<number>(steps).fill(NOTCH), ...Array<number>(steps + 3).fill(-NOTCH)];
    let top = el.scrollTop;
    const costs: number[] = [];
    let frameStart: number | null = null;
    const onScroll = () => {
      frameStart ??= performance.now();
    };
    document.addEventListener('scroll', onScroll, { capture: true });
    // Runs after a frame's painting: a task posted from its animation
    // callback.
    const afterPaint = () => {
      if (frameStart !== null) {
        costs.push(performance.now() - frameStart);
        frameStart = null;
      }
      const move = moves.shift();
      if (move === undefined) {
        document.removeEventListener('scroll', onScroll, { capture: true });
        setTimeout(() => resolve(costs), 50);
        return;
      }
      top = Math.min(max, Math.max(0, top + move));
      el.scrollTop = top;
      requestAnimationFrame(frame);
    };
    const frame = () => {
      const channel = new MessageChannel();
      channel.port1.onmessage = afterPaint;
      channel.port2.postMessage(null);
    };
    requestAnimationFrame(frame);
  });
}

async function scrollFrames(h: Harness): Promise<{ costs: number[]; cpu: number[]; rowsMost: number }> {
  const t = await openMain(h);
  await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
  await t.page.locator('.tl-row').first().waitFor();
  const costs: number[] = [];
  const cpu: number[] = [];
  let rowsMost = 0;
  for (let p = 0; p < SCROLL_PAGES; p++) {
    if (p > 0) {
      await t.page.getByRole('button', { name: '下一页 ›' }).first().click();
      await t.page.waitForFunction((n) => document.querySelector('.pager-text')?.textContent?.includes(`第 ${n} /`), p + 1);
      await t.page.locator('.tl-row').first().waitFor();
    }
    const counter = setInterval(() => {
      t.page
        .locator('.tl-row')
        .count()
        .then((n) => (rowsMost = Math.max(rowsMost, n)))
        .catch(() => {});
    }, 100);
    const { value, tasks } = await traced(h, t, 'scroll', () => t.page.evaluate(scrollAndMeasure));
    costs.push(...value);
    cpu.push(...cpuPerFrame(tasks));
    clearInterval(counter);
  }
  await t.close();
  return { costs, cpu, rowsMost };
}

async function reader(
  h: Harness,
  runs: number,
): Promise<{ first: number[]; whole: number[]; firstCpu: number[]; cpu: number[]; bytes: number }> {
  const html = newsletterHtml(200 * 1024);
  const view = messageView(messageIdOf(NEWSLETTER_THREAD));
  view.safeHtml = html;
  view.record.safeHtml = html;
  const firsts: number[] = [];
  const wholes: number[] = [];
  const firstCpu: number[] = [];
  const cpu: number[] = [];
  for (let i = 0; i <= runs; i++) {
    const t = await openMain(h);
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
    const newsletter = t.page.locator(`.tl-row[data-index="${NEWSLETTER_THREAD}"]`);
    // HTML allowed once for the message, as a user does, then another
    // thread, then the message again: its body comes straight as HTML.
    await newsletter.click();
    await t.page.getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByRole('dialog').getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByText('正在显示净化后的 HTML').waitFor();
    await t.page.locator('.tl-row[data-index="5"]').click();
    await t.page.getByText('正在显示净化后的 HTML').waitFor({ state: 'detached' });
    await t.answer('get_message', { value: view, held: true });
    await newsletter.click();
    await t.waitForCall('get_message', 3);
    const { value, tasks, release, marks } = await traced(h, t, 'reader', () =>
      t.page.evaluate(releaseAndWait, ['get_message', ['reader-first', 'reader-whole']] as [string, Ready[]]),
    );
    await t.close();
    if (i > 0) {
      firsts.push(value[0]!), wholes.push(value[1]!);
      firstCpu.push(cpuOf(tasks, release, marks[0])), cpu.push(cpuOf(tasks, release, marks[1]));
    }
  }
  return { first: firsts, whole: wholes, firstCpu, cpu, bytes: html.length };
}

async function main(): Promise<void> {
  const arg = Number(process.argv[2] ?? 15);
  const runs = Number.isInteger(arg) && arg > 0 ? arg : 15;
  const named = process.argv.slice(3);
  const part = (name: string) => named.length === 0 || named.includes(name);
  const h = await startHarness();
  try {
    console.log(`inbox: ${INBOX_THREADS} threads, ${PER_PAGE} a page, snippets on; ${runs} runs`);
    if (part('list')) {
      const from = load();
      const list = await firstScreen(h, runs);
      console.log(`(load ${from} → ${load()})`);
      report('thread list first screen after its answer', list.wall, FIRST_SCREEN_GOAL_MS, 50);
      report('  the same, main thread time', list.cpu, FIRST_SCREEN_GOAL_MS, 50);
    }
    if (part('scroll')) {
      const floor = await openMain(h);
      const idle: number[] = [];
      for (let i = 0; i < 60; i++) idle.push(await floor.page.evaluate(idleFrame));
      await floor.close();
      console.log(`an idle frame (the machine's floor): p50 ${percentile(idle, 50).toFixed(1)} ms, p95 ${percentile(idle, 95).toFixed(1)} ms`);
      const from = load();
      const scroll = await scrollFrames(h);
      console.log(`(load ${from} → ${load()})`);
      report(`scroll frame over ${SCROLL_PAGES} pages of ${PER_PAGE}`, scroll.costs, SCROLL_FRAME_GOAL_MS, 95);
      report('  the same, main thread time of each frame', scroll.cpu, SCROLL_FRAME_GOAL_MS, 95);
      console.log(`rows in the page while scrolling: at most ${scroll.rowsMost}`);
    }
    if (part('reader')) {
      const from = load();
      const message = await reader(h, runs);
      console.log(`(load ${from} → ${load()})`);
      const kb = (message.bytes / 1024).toFixed(0);
      report(`reader: first screen of a ${kb} KB HTML message after its answer`, message.first, READER_GOAL_MS, 50);
      report('  the same, main thread time', message.firstCpu, READER_GOAL_MS, 50);
      report(`reader: the whole ${kb} KB HTML message laid out after its answer`, message.whole, READER_GOAL_MS, 50);
      report('  the same, main thread time', message.cpu, READER_GOAL_MS, 50);
    }
  } finally {
    await h.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
