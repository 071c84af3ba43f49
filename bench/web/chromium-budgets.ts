// The mail budgets in headless Chromium against the bridge fake over an
// inbox of 20,000 threads. Each figure is taken as wall time and as the
// time the page's main thread ran (from a trace of the browser): on a
// shared, loaded machine the first stretches with the load, the second
// much less.
//
// With ORVAN_BENCH_TRACES=<folder> each trace is kept there as JSON
// (list-N, scroll-N, reader-N), to be opened in the browser's performance
// panel; those traces sample the scripts' stacks too, which costs the page
// some time of its own.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { ThreadSummaryDto } from '../../web/src/lib/types';
import '../../web/test/fake/protocol';
import { inboxThreads, INBOX_THREADS, messageIdOf, messageView, newsletterHtml, NEWSLETTER_THREAD } from '../../web/test/fake/fixtures';
import { startHarness, type Harness, type TestPage } from '../../web/test/harness/browser';
import { type BudgetFigures, load, PER_PAGE, SCROLL_PAGES } from './budget-figures';
import { idleFrame, releaseAndWait, scrollAndMeasure, type Ready } from './page-probes';

const VIEW = { width: 1400, height: 900 };
const SETTINGS = { threadPerPage: PER_PAGE, summaryOn: { '1': true } };

async function openMain(h: Harness): Promise<TestPage> {
  const t = await h.open('index.html', { viewport: VIEW, answers: { ui_config_get: { value: JSON.stringify(SETTINGS) } } });
  await t.waitForCall('main_window_ready');
  return t;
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
      t.page.evaluate(releaseAndWait, [['list_threads'], ['rows']] as [string[], Ready[]]),
    );
    await t.close();
    // The first run warms the browser up.
    if (i > 0) times.push(value.times[0]!), cpu.push(cpuOf(tasks, release, marks[0]));
  }
  return { wall: times, cpu };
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
    costs.push(...value.costs);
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
      t.page.evaluate(releaseAndWait, [['get_message'], ['reader-first', 'reader-whole']] as [string[], Ready[]]),
    );
    await t.close();
    if (i > 0) {
      firsts.push(value.times[0]!), wholes.push(value.times[1]!);
      firstCpu.push(cpuOf(tasks, release, marks[0])), cpu.push(cpuOf(tasks, release, marks[1]));
    }
  }
  return { first: firsts, whole: wholes, firstCpu, cpu, bytes: html.length };
}

export async function measureChromium(runs: number, part: (name: string) => boolean): Promise<BudgetFigures> {
  const figures: BudgetFigures = { engine: 'Chromium (bridge fake)', loads: {} };
  console.log(`Chromium: inbox of ${INBOX_THREADS} threads, ${PER_PAGE} a page, snippets on; ${runs} runs`);
  const h = await startHarness();
  try {
    if (part('list')) {
      const from = load();
      figures.list = await firstScreen(h, runs);
      figures.loads['list'] = `${from} → ${load()}`;
    }
    if (part('scroll')) {
      const floor = await openMain(h);
      const idle: number[] = [];
      for (let i = 0; i < 60; i++) idle.push(await floor.page.evaluate(idleFrame));
      await floor.close();
      figures.idleFrame = idle;
      const from = load();
      const scroll = await scrollFrames(h);
      figures.scroll = { wall: scroll.costs, cpu: scroll.cpu, rowsMost: scroll.rowsMost };
      figures.loads['scroll'] = `${from} → ${load()}`;
    }
    if (part('reader')) {
      const from = load();
      const message = await reader(h, runs);
      figures.reader = { first: message.first, firstCpu: message.firstCpu, whole: message.whole, wholeCpu: message.cpu, bytes: message.bytes };
      figures.loads['reader'] = `${from} → ${load()}`;
    }
  } finally {
    await h.close();
  }
  return figures;
}
