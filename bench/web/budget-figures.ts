// The mail budgets' figures as each engine measures them, their report, and
// the two engines side by side.

import { loadavg } from 'node:os';

export const FIRST_SCREEN_GOAL_MS = 100;
export const SCROLL_FRAME_GOAL_MS = 16;
export const READER_FIRST_GOAL_MS = 100;
// The whole message, in the main thread's time.
export const READER_WHOLE_GOAL_MS = 300;
export const PER_PAGE = 100;
// Pages of the inbox the scroll measure walks through.
export const SCROLL_PAGES = 5;
// The wheel's notches, as a person turns it steadily: ten a second.
export const NOTCH_DELAY_MS = 100;

// The machine's load (one minute's average) as a figure is taken: the wall
// times grow with it.
export const load = () => loadavg()[0]!.toFixed(1);

export interface BudgetFigures {
  engine: string;
  // Each part's load before and after it.
  loads: Record<string, string>;
  list?: { wall: number[]; cpu: number[] };
  idleFrame?: number[];
  scroll?: { wall: number[]; cpu: number[]; rowsMost: number; faultsPerFrame?: number };
  // The same pages scrolled by a person's mouse wheel at the rows (WebKitGTK
  // only): each frame from its scroll event, as the 120 px frames are timed;
  // `latency` times the frames a notch began from its wheel event; `step` is
  // a notch.
  wheel?: { wall: number[]; cpu: number[]; latency: number[]; step: number };
  reader?: { first: number[]; firstCpu: number[]; whole: number[]; wholeCpu: number[]; bytes?: number };
}

export function percentile(values: number[], p: number): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))]!;
}

const f = (v: number) => v.toFixed(1);

function line(name: string, values: number[], goal: number, at: 50 | 95): void {
  const measured = percentile(values, at);
  console.log(
    `${name}: ${at === 50 ? 'median' : 'p95'} ${f(measured)} ms (n ${values.length}, min ${f(Math.min(...values))}, ` +
      `p50 ${f(percentile(values, 50))}, p95 ${f(percentile(values, 95))}, max ${f(Math.max(...values))}; ` +
      `goal ≤ ${goal} ms): ${measured <= goal ? 'met' : 'MISSED'}`,
  );
}

// One engine's figures, each with its goal.
export function report(figures: BudgetFigures): void {
  console.log(`== ${figures.engine}`);
  if (figures.list) {
    console.log(`(load ${figures.loads['list']})`);
    line('thread list first screen after its answer', figures.list.wall, FIRST_SCREEN_GOAL_MS, 50);
    line('  the same, main thread time', figures.list.cpu, FIRST_SCREEN_GOAL_MS, 50);
  }
  if (figures.idleFrame)
    console.log(
      `an idle frame (the machine's floor): p50 ${f(percentile(figures.idleFrame, 50))} ms, p95 ${f(percentile(figures.idleFrame, 95))} ms`,
    );
  if (figures.scroll) {
    console.log(`(load ${figures.loads['scroll']})`);
    line(`scroll frame over up to ${SCROLL_PAGES} pages of ${PER_PAGE}`, figures.scroll.wall, SCROLL_FRAME_GOAL_MS, 95);
    line('  the same, main thread time of each frame', figures.scroll.cpu, SCROLL_FRAME_GOAL_MS, 95);
    console.log(`rows in the page while scrolling: at most ${figures.scroll.rowsMost}`);
    if (figures.wheel) {
      console.log(`(load ${figures.loads['wheel']})`);
      line(
        `scroll frame by the wheel at the rows (a notch ${f(figures.wheel.step)} px, ${1000 / NOTCH_DELAY_MS} a second)`,
        figures.wheel.wall,
        SCROLL_FRAME_GOAL_MS,
        95,
      );
      line('  the same, main thread time of each frame', figures.wheel.cpu, SCROLL_FRAME_GOAL_MS, 95);
      const l = figures.wheel.latency;
      console.log(
        `  a notch's first frame from its wheel event, waiting for the engine's next rendering update: ` +
          `p50 ${f(percentile(l, 50))} ms, p95 ${f(percentile(l, 95))} ms, max ${f(Math.max(...l))} (n ${l.length})`,
      );
    }
    if (figures.scroll.faultsPerFrame !== undefined)
      console.log(`page faults of the web process a frame: ${figures.scroll.faultsPerFrame.toFixed(0)} (each frame's pixels in new shared memory)`);
  }
  if (figures.reader) {
    console.log(`(load ${figures.loads['reader']})`);
    const kb = '200';
    line(`reader: first screen of a ${kb} KB HTML message after its answer`, figures.reader.first, READER_FIRST_GOAL_MS, 50);
    line('  the same, main thread time', figures.reader.firstCpu, READER_FIRST_GOAL_MS, 50);
    line(`reader: the whole ${kb} KB HTML message laid out after its answer`, figures.reader.whole, READER_WHOLE_GOAL_MS, 50);
    line('  the same, main thread time', figures.reader.wholeCpu, READER_WHOLE_GOAL_MS, 50);
  }
}

// The engines' figures in columns: wall time / main thread time.
export function sideBySide(engines: BudgetFigures[]): void {
  const rows: [string, string, (e: BudgetFigures) => [number[], number[]] | null, 50 | 95][] = [
    ['list first screen (median)', `≤ ${FIRST_SCREEN_GOAL_MS}`, (e) => (e.list ? [e.list.wall, e.list.cpu] : null), 50],
    ['scroll frame, 120 px a frame (p95)', `≤ ${SCROLL_FRAME_GOAL_MS}`, (e) => (e.scroll ? [e.scroll.wall, e.scroll.cpu] : null), 95],
    ['scroll frame, wheel at the rows (p95)', `≤ ${SCROLL_FRAME_GOAL_MS}`, (e) => (e.wheel ? [e.wheel.wall, e.wheel.cpu] : null), 95],
    ['200 KB message first screen (median)', `≤ ${READER_FIRST_GOAL_MS}`, (e) => (e.reader ? [e.reader.first, e.reader.firstCpu] : null), 50],
    ['200 KB message whole (median)', `≤ ${READER_WHOLE_GOAL_MS} main thread`, (e) => (e.reader ? [e.reader.whole, e.reader.wholeCpu] : null), 50],
  ];
  const cell = (v: [number[], number[]] | null, at: 50 | 95) => (v ? `${f(percentile(v[0], at))} / ${f(percentile(v[1], at))}` : '—');
  const header = ['budget (ms, wall / main thread)', 'goal', ...engines.map((e) => e.engine)];
  const table = [header, ...rows.map(([name, goal, pick, at]) => [name, goal, ...engines.map((e) => cell(pick(e), at))])];
  const widths = header.map((_, i) => Math.max(...table.map((r) => r[i]!.length)));
  console.log('== side by side');
  for (const r of table) console.log(r.map((c, i) => c.padEnd(widths[i]!)).join('  '));
  for (const e of engines) console.log(`${e.engine}: load ${Object.entries(e.loads).map(([k, v]) => `${k} ${v}`).join(', ')}`);
}
