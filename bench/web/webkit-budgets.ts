// The mail budgets in the engine the program paints with: the Release
// program started with --automation under WebKitWebDriver, over a data
// folder of 20,000 threads (program-store.ts), its pages served as it
// serves them. The page runs the same probes as in Chromium
// (page-probes.ts); the answers the page waits for are held in the page
// until the probe lets them go, as the bridge fake holds them there.
//
// The main thread's time: WebKitGTK has no trace to read, so a thread of
// this process samples the web process's main thread's processor time
// (/proc/PID/task/PID/schedstat, in ns) every half millisecond, and the
// probes' moments, on the wall clock, are placed on those samples. The
// page's clock and this process's are set against each other by a few
// round trips first.
//
// With ORVAN_BENCH_PERF=<folder> the web process of each run is recorded
// with perf there (list-N, scroll-N, reader-N), its stacks included.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import {
  answersHeld,
  holdAnswers,
  idleFrame,
  pageNow,
  releaseAndWait,
  rowsOnScreen,
  scrollAndMeasure,
  watchWheelFrames,
  wheelFramesSeen,
  type ReadyTimes,
  type WheelFrames,
} from './page-probes';
import { makeProgramStore, type ProgramStore } from './program-store';
import { type BudgetFigures, NOTCH_DELAY_MS, PER_PAGE, SCROLL_PAGES, load } from './budget-figures';
import { WebDriver, waitFor, type Session } from './webdriver';

export interface WebKitOptions {
  // A Release build with the tests (the program with --automation, orvan-call).
  build: string;
  // The program to start, when not the build's own.
  program?: string | undefined;
  // The test services' endpoints.env (the Dovecot the account is on).
  services: string;
  // A folder of its own for the data folder.
  folder: string;
  threads: number;
}

const INBOX_NAMES = ['收件箱', 'INBOX'];

function children(): Map<number, number[]> {
  const out = new Map<number, number[]>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      out.set(ppid, [...(out.get(ppid) ?? []), Number(entry)]);
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

function descendants(pid: number): number[] {
  const tree = children();
  const out: number[] = [];
  const todo = [pid];
  while (todo.length > 0) {
    const p = todo.pop()!;
    out.push(p);
    todo.push(...(tree.get(p) ?? []));
  }
  return out;
}

const comm = (pid: number) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// The process's minor page faults so far: painting on the CPU, the web
// process hands each frame's pixels over in new shared memory, every page of
// which faults in.
const minorFaults = (pid: number) => Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]!.split(' ')[7]);

const threadCpuNs = (pid: number) => Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]);

// Samples a thread's processor time on a thread of this process.
class CpuSampler {
  private readonly data: Float64Array;
  private readonly flags: Int32Array;
  private readonly worker: Worker;

  constructor(pid: number) {
    const capacity = 400_000;
    const samples = new SharedArrayBuffer(capacity * 2 * 8);
    const flags = new SharedArrayBuffer(3 * 4);
    this.data = new Float64Array(samples);
    this.flags = new Int32Array(flags);
    this.worker = new Worker(
      `
      const { workerData } = require('node:worker_threads');
      const { readFileSync } = require('node:fs');
      const data = new Float64Array(workerData.samples);
      const flags = new Int32Array(workerData.flags);
      const capacity = data.length / 2;
      const wall = () => performance.timeOrigin + performance.now();
      let n = 0;
      while (Atomics.load(flags, 0) === 0) {
        const before = wall();
        let text;
        try { text = readFileSync(workerData.file, 'utf8'); } catch { break; }
        const at = n % capacity;
        data[2 * at] = (before + wall()) / 2;
        data[2 * at + 1] = Number(text.split(' ')[0]);
        n++;
        Atomics.store(flags, 1, n);
        Atomics.wait(flags, 2, 0, 0.5);
      }
      `,
      { eval: true, workerData: { samples, flags, file: `/proc/${pid}/task/${pid}/schedstat` } },
    );
  }

  // The thread's processor time at wall clock `t` (ms), in ms, from the
  // samples either side of it.
  cpuAt(t: number): number {
    const n = Atomics.load(this.flags, 1);
    const capacity = this.data.length / 2;
    let lo = Math.max(0, n - capacity);
    let hi = n - 1;
    const time = (i: number) => this.data[2 * (i % capacity)]!;
    const cpu = (i: number) => this.data[2 * (i % capacity) + 1]! / 1e6;
    if (hi < lo) return NaN;
    if (t <= time(lo)) return cpu(lo);
    if (t >= time(hi)) return cpu(hi);
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (time(mid) <= t) lo = mid;
      else hi = mid;
    }
    const f = (t - time(lo)) / (time(hi) - time(lo) || 1);
    return cpu(lo) + f * (cpu(hi) - cpu(lo));
  }

  // Waits until a sample later than `t` is in.
  async after(t: number): Promise<void> {
    await waitFor('a processor sample', async () => {
      const n = Atomics.load(this.flags, 1);
      const capacity = this.data.length / 2;
      return n > 0 && this.data[2 * ((n - 1) % capacity)]! > t;
    });
  }

  async stop(): Promise<void> {
    Atomics.store(this.flags, 0, 1);
    await this.worker.terminate();
  }
}

const wall = () => performance.timeOrigin + performance.now();
const perfRuns = new Map<string, number>();

// One run of the program, its main page ready for the probes.
class ProgramRun {
  private constructor(
    readonly driver: WebDriver,
    readonly session: Session,
    readonly program: number,
    readonly web: number,
    readonly sampler: CpuSampler,
    // The page's wall clock minus this process's.
    readonly offset: number,
    private readonly perf: ChildProcess | null,
  ) {}

  static async start(options: WebKitOptions, data: string, name: string): Promise<ProgramRun> {
    const orvan = options.program ?? path.join(options.build, 'app', 'orvan');
    const bootLog = path.join(data, 'boot-log.csv');
    const before = existsSync(bootLog) ? readFileSync(bootLog).length : 0;
    const env = {
      ...process.env,
      GDK_BACKEND: 'x11',
      // The views paint on the CPU, as the program has them paint where
      // there is no GPU; under the driver it would keep the compositor
      // (Mesa's software GL), which no user of this machine runs.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    };
    const driver = await WebDriver.start(env);
    try {
      const session = await driver.session(orvan, ['--automation', `--data-dir=${data}`]);
      const target = realpathSync(orvan);
      const program = descendants(driver.process.pid!).find((p) => {
        try {
          return readlinkSync(`/proc/${p}/exe`) === target;
        } catch {
          return false;
        }
      });
      if (program === undefined) throw new Error('the program is not running under the driver');
      // The user works in a window that is shown.
      await waitFor('main_window_ready in the boot log', async () =>
        readFileSync(bootLog).subarray(before).toString().split('\n').some((l) => l.endsWith(',main_window_ready')),
      );
      await session.windowWithUrl('/index.html');
      const web = await ProgramRun.mainWebProcess(session, program);
      const sampler = new CpuSampler(web);
      // The page's clock against this process's: the round trip that took
      // the least time places it best.
      let best = { rtt: Infinity, offset: 0 };
      for (let i = 0; i < 7; i++) {
        const t0 = wall();
        const p = await session.run(pageNow);
        const t1 = wall();
        if (t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: p - (t0 + t1) / 2 };
      }
      const perfDir = process.env['ORVAN_BENCH_PERF'];
      let perf: ChildProcess | null = null;
      if (perfDir) {
        const n = (perfRuns.get(name) ?? 0) + 1;
        perfRuns.set(name, n);
        mkdirSync(perfDir, { recursive: true });
        perf = spawn('perf', ['record', '-q', '-F', '1999', '-g', '-p', String(web), '-o', path.join(perfDir, `${name}-${n}.data`)], {
          stdio: 'ignore',
        });
      }
      return new ProgramRun(driver, session, program, web, sampler, best.offset, perf);
    } catch (e) {
      await driver.close();
      throw e;
    }
  }

  // The web process whose main thread runs the main page: the one that
  // works while the page runs a loop of 60 ms.
  private static async mainWebProcess(session: Session, program: number): Promise<number> {
    const candidates = descendants(program).filter((p) => comm(p).startsWith('WebKitWebProces'));
    if (candidates.length === 1) return candidates[0]!;
    const before = new Map(candidates.map((p) => [p, threadCpuNs(p)]));
    await session.run(() => {
      const end = performance.now() + 60;
      while (performance.now() < end);
    });
    const grew = candidates.filter((p) => threadCpuNs(p) - before.get(p)! > 40e6);
    if (grew.length !== 1) throw new Error(`cannot tell the main page's web process among ${candidates.join(', ')}`);
    return grew[0]!;
  }

  // The main thread's time, ms, between two moments of the page's clock.
  async cpuBetween(from: number, to: number): Promise<number> {
    await this.sampler.after(to - this.offset);
    return this.sampler.cpuAt(to - this.offset) - this.sampler.cpuAt(from - this.offset);
  }

  async click(css: string, text?: string): Promise<void> {
    await this.tell(`${css}${text ? ` "${text}"` : ''}`, () =>
      this.session.run(
        (selector: string, wanted: string | null) => {
          const el = [...document.querySelectorAll<HTMLElement>(selector)].find(
            (e) => wanted === null || e.textContent?.trim() === wanted || e.textContent?.includes(wanted),
          );
          if (!el) return false;
          el.click();
          return true;
        },
        css,
        text ?? null,
      ),
    );
  }

  async waitForPage(what: string, test: (arg: string) => boolean, arg: string): Promise<void> {
    await this.tell(what, () => this.session.run(test, arg));
  }

  // Waits as waitFor does; when it gives up, says what the page showed.
  private async tell(what: string, probe: () => Promise<boolean>): Promise<void> {
    try {
      await waitFor(what, probe, 60_000);
    } catch (e) {
      const shown = await this.session.run(() => document.body.innerText.slice(0, 3000)).catch(() => '?');
      throw new Error(`${String(e)}; the page showed:\n${shown}`);
    }
  }

  async openInbox(): Promise<void> {
    await waitFor('the inbox in the folder pane', () =>
      this.session.run((names: string[]) => {
        const label = [...document.querySelectorAll<HTMLElement>('.fp-folders .fp-label')].find((l) =>
          names.includes(l.textContent?.trim() ?? ''),
        );
        if (!label) return false;
        label.click();
        return true;
      }, INBOX_NAMES),
    );
  }

  async end(): Promise<void> {
    if (this.perf && this.perf.exitCode === null) {
      const ended = new Promise((resolve) => this.perf!.once('exit', resolve));
      this.perf.kill('SIGINT');
      await ended;
    }
    await this.sampler.stop();
    await this.session.delete().catch(() => {});
    await this.driver.close();
    // The program stays in the tray once the driver has closed its
    // windows: it is ended here, by its process id.
    endProcess(this.program);
  }
}

function endProcess(pid: number): void {
  const running = () => {
    try {
      return !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
    } catch {
      return false;
    }
  };
  for (const signal of [null, 'SIGTERM', 'SIGKILL'] as const) {
    if (signal && running()) process.kill(pid, signal);
    const deadline = Date.now() + 10_000;
    while (running() && Date.now() < deadline) execFileSync('sleep', ['0.1']);
    if (!running()) return;
  }
}

async function firstScreen(options: WebKitOptions, data: string, runs: number, figures: BudgetFigures): Promise<void> {
  const wallTimes: number[] = [];
  const cpu: number[] = [];
  const cmds = ['list_threads_count', 'list_threads'];
  // The first run warms the machine's caches up, as a first page does in
  // Chromium.
  for (let i = 0; i <= runs; i++) {
    const run = await ProgramRun.start(options, data, 'list');
    try {
      await run.session.run(holdAnswers, cmds);
      await run.openInbox();
      await run.session.run(answersHeld, cmds);
      const r: ReadyTimes = await run.session.run(releaseAndWait, [cmds, ['rows']]);
      if (i > 0) {
        wallTimes.push(r.times[0]!);
        cpu.push(await run.cpuBetween(r.released, r.marks[0]!));
      }
    } finally {
      await run.end();
    }
  }
  figures.list = { wall: wallTimes, cpu };
}

// With ORVAN_BENCH_SHOTS=<folder>, pictures of the thread list as the
// program paints it after the scroll measure (list-top, list-middle, the
// middle one with a row opened), to set a change's look beside the one before.
async function shoot(run: ProgramRun): Promise<void> {
  const folder = process.env['ORVAN_BENCH_SHOTS'];
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  // Away from the rows, which the wheel left under the pointer.
  await xdotool(['mousemove', '0', '0']);
  const settle = () => run.session.run(() => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 100))));
  await settle();
  writeFileSync(path.join(folder, 'list-top.png'), await run.session.screenshot('.thread-list'));
  await run.session.run(() => {
    document.querySelector<HTMLElement>('.tl-scroll')!.scrollTop = 1000;
  });
  await settle();
  await run.click('.tl-row[data-index="22"]');
  await settle();
  writeFileSync(path.join(folder, 'list-middle.png'), await run.session.screenshot('.thread-list'));
  await run.session.run(() => {
    document.querySelector<HTMLElement>('.tl-scroll')!.scrollTop = 0;
  });
  await settle();
}

// The pointer and the mouse wheel on the display the program runs on, as a
// person's: X buttons 5 (down) and 4 (up) at the pointer, which GTK hands to
// WebKit as scroll events of one notch each.
function xdotool(args: string[]): Promise<void> {
  return new Promise((resolve, reject) => {
    const child = spawn('xdotool', args, { stdio: 'ignore' });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ${args.join(' ')} ended with ${code}`))));
  });
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));
// Long enough for a notch's smooth scroll to end.
const SETTLE_MS = 600;

// The list scrolled by the wheel, with the pointer over its rows, from top
// to bottom and back, one notch every NOTCH_DELAY_MS; `step` is a notch's
// offset. Answers the frames that scrolled. The pointer leaves the rows
// after, as it does for the measure that writes the offset.
async function wheelThroughPage(run: ProgramRun, step: number): Promise<WheelFrames> {
  const at = await run.session.run(rowsOnScreen);
  await xdotool(['mousemove', String(at.x), String(at.y)]);
  const notches = String(Math.ceil(at.max / step) + 2);
  await run.session.run(watchWheelFrames);
  await xdotool(['click', '--repeat', notches, '--delay', String(NOTCH_DELAY_MS), '5']);
  await pause(SETTLE_MS);
  await xdotool(['click', '--repeat', notches, '--delay', String(NOTCH_DELAY_MS), '4', 'mousemove', '0', '0']);
  await pause(SETTLE_MS);
  return run.session.run(wheelFramesSeen);
}

// How far one notch of the wheel scrolls the list (the program's WebKit
// sets it, not the page).
async function notchStep(run: ProgramRun): Promise<number> {
  const at = await run.session.run(rowsOnScreen);
  await xdotool(['mousemove', String(at.x), String(at.y), 'click', '5']);
  await pause(SETTLE_MS);
  const step = (await run.session.run(rowsOnScreen)).top - at.top;
  await xdotool(['click', '4', 'mousemove', '0', '0']);
  await pause(SETTLE_MS);
  if (!(step > 0)) throw new Error('a notch of the wheel did not scroll the list');
  return step;
}

async function scroll(options: WebKitOptions, data: string, threads: number, figures: BudgetFigures): Promise<void> {
  const run = await ProgramRun.start(options, data, 'scroll');
  try {
    const idle: number[] = [];
    for (let i = 0; i < 60; i++) idle.push(await run.session.run(idleFrame));
    figures.idleFrame = idle;
    await run.openInbox();
    await run.waitForPage('the rows', () => document.querySelectorAll('.tl-row').length > 10, '');
    const costs: number[] = [];
    const cpu: number[] = [];
    let rowsMost = 0;
    let faults = 0;
    // A small inbox (a short run) has fewer pages.
    for (let p = 0; p < Math.min(SCROLL_PAGES, Math.ceil(threads / PER_PAGE)); p++) {
      if (p > 0) {
        await run.click('button', '下一页 ›');
        await run.waitForPage('the next page', (n) => document.querySelector('.pager-text')?.textContent?.includes(`第 ${n} /`) === true, String(p + 1));
        await run.waitForPage('the rows', () => document.querySelectorAll('.tl-row').length > 10, '');
      }
      const counting = setInterval(() => {
        run.session
          .run(() => document.querySelectorAll('.tl-row').length)
          .then((n) => (rowsMost = Math.max(rowsMost, n)))
          .catch(() => {});
      }, 100);
      const f0 = minorFaults(run.web);
      const frames = await run.session.run(scrollAndMeasure);
      faults += minorFaults(run.web) - f0;
      clearInterval(counting);
      costs.push(...frames.costs);
      for (const [from, to] of frames.spans) cpu.push(await run.cpuBetween(from, to));
    }
    figures.scroll = { wall: costs, cpu, rowsMost, faultsPerFrame: faults / costs.length };
    await shoot(run);
  } finally {
    await run.end();
  }
}

// The same pages scrolled by the wheel, in a run of the program of its own:
// in the run above, the wheel's scrolls between its pages made the frames
// of the pages after them dearer.
async function wheelScroll(options: WebKitOptions, data: string, threads: number, figures: BudgetFigures): Promise<void> {
  const run = await ProgramRun.start(options, data, 'wheel');
  try {
    await run.openInbox();
    await run.waitForPage('the rows', () => document.querySelectorAll('.tl-row').length > 10, '');
    const costs: number[] = [];
    const cpu: number[] = [];
    const latency: number[] = [];
    const step = await notchStep(run);
    for (let p = 0; p < Math.min(SCROLL_PAGES, Math.ceil(threads / PER_PAGE)); p++) {
      if (p > 0) {
        await run.click('button', '下一页 ›');
        await run.waitForPage('the next page', (n) => document.querySelector('.pager-text')?.textContent?.includes(`第 ${n} /`) === true, String(p + 1));
        await run.waitForPage('the rows', () => document.querySelectorAll('.tl-row').length > 10, '');
      }
      const turned = await wheelThroughPage(run, step);
      costs.push(...turned.costs);
      latency.push(...turned.latency);
      for (const [from, to] of turned.spans) cpu.push(await run.cpuBetween(from, to));
    }
    figures.wheel = { wall: costs, cpu, latency, step };
  } finally {
    await run.end();
  }
}

async function reader(options: WebKitOptions, data: string, runs: number, figures: BudgetFigures): Promise<void> {
  const first: number[] = [];
  const whole: number[] = [];
  const firstCpu: number[] = [];
  const wholeCpu: number[] = [];
  for (let i = 0; i <= runs; i++) {
    const run = await ProgramRun.start(options, data, 'reader');
    try {
      await run.openInbox();
      const newsletter = '.tl-row[data-index="0"]';
      await run.waitForPage('the newsletter', (css) => document.querySelector(css) !== null, newsletter);
      // HTML allowed once for the message, as a user does, then another
      // thread, then the message again: its body comes straight as HTML.
      await run.click(newsletter);
      await run.click('button', '显示 HTML');
      await run.click('[role="dialog"] button', '显示 HTML');
      await run.waitForPage('the HTML view', (text) => document.body.textContent?.includes(text) === true, '正在显示净化后的 HTML');
      await run.click('.tl-row[data-index="5"]');
      await run.waitForPage('the other message', (text) => document.body.textContent?.includes(text) !== true, '正在显示净化后的 HTML');
      await run.session.run(holdAnswers, ['get_message']);
      await run.click(newsletter);
      await run.session.run(answersHeld, ['get_message']);
      const r: ReadyTimes = await run.session.run(releaseAndWait, [['get_message'], ['reader-first', 'reader-whole']]);
      if (i > 0) {
        first.push(r.times[0]!);
        whole.push(r.times[1]!);
        firstCpu.push(await run.cpuBetween(r.released, r.marks[0]!));
        wholeCpu.push(await run.cpuBetween(r.released, r.marks[1]!));
      }
    } finally {
      await run.end();
    }
  }
  figures.reader = { first, firstCpu, whole, wholeCpu };
}

export function makeWebKitStore(options: WebKitOptions): ProgramStore {
  return makeProgramStore(options.build, options.services, options.folder, options.threads, 200 * 1024);
}

export async function measureWebKit(
  options: WebKitOptions,
  store: ProgramStore,
  runs: number,
  part: (name: string) => boolean,
): Promise<BudgetFigures> {
  const figures: BudgetFigures = { engine: 'WebKitGTK (the program)', loads: {} };
  console.log(`WebKitGTK: ${options.program ?? 'the Release program'} over ${store.threads} threads, ${PER_PAGE} a page, snippets on; ${runs} runs`);
  const timed = async (name: string, work: () => Promise<void>) => {
    const from = load();
    await work();
    figures.loads[name] = `${from} → ${load()}`;
  };
  if (part('list')) await timed('list', () => firstScreen(options, store.data, runs, figures));
  if (part('scroll')) {
    await timed('scroll', () => scroll(options, store.data, store.threads, figures));
    await timed('wheel', () => wheelScroll(options, store.data, store.threads, figures));
  }
  if (part('reader')) await timed('reader', () => reader(options, store.data, runs, figures));
  return figures;
}
