// The mail view's budgets over an inbox of 20,000 threads:
//   - the first screen of the thread list, from the moment the list's answer
//     reaches the page until the frame showing its rows is painted;
//   - the frames of scrolling the list: the work of each frame, from its
//     scroll event to the end of its painting, as the page scrolls every
//     page of 100 threads from top to bottom and back, 120 px a frame; in
//     WebKitGTK also as a person's mouse wheel at the rows scrolls them
//     (X wheel buttons through xdotool), each frame timed the same way,
//     and a notch's first frame also from its wheel event (what a person
//     waits for after a notch, the engine's wait for its next rendering
//     update included);
//   - the reader: a 200 KB HTML message, from the moment its answer reaches
//     the page until its frame shows the message's top, and until it has
//     loaded the whole body and is painted.
// in headless Chromium against the bridge fake (chromium-budgets.ts) and,
// with --webkit, in the engine the program paints with: the Release
// program's own WebKitGTK over a data folder of as many threads
// (webkit-budgets.ts); then the two side by side.
//
//   node mail-budgets.js [runs, default 15] [list] [scroll] [reader]
//                        [--webkit BUILD --services ENDPOINTS] [--threads N] [--no-chromium]
//                        [--sets N] [--program PATH ...]
//
// Naming parts measures only those (all three by default). BUILD is a
// Release build with the tests (bench/web/run-webkit.sh makes it and starts
// the test services for ENDPOINTS); --threads sets the program's inbox
// (20,000 by default, as the fake's); --no-chromium measures WebKitGTK only;
// --sets repeats the whole measure over the one data folder; --program
// starts that program instead of the build's, and several take turns set by
// set (A, B, A, B, ...), to compare two builds at the same load.
//
// Goals: first screen ≤ 100 ms, scroll frame ≤ 16 ms at p95, the 200 KB
// message's first screen ≤ 100 ms and the whole of it ≤ 300 ms of the main
// thread. Each figure is printed as wall time and as the time the page's
// main thread ran, with the machine's load.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { type BudgetFigures, report, sideBySide } from './budget-figures';
import { measureChromium } from './chromium-budgets';
import { makeWebKitStore, measureWebKit } from './webkit-budgets';

interface Options {
  runs: number;
  parts: string[];
  webkit: { build: string; services: string } | null;
  threads: number;
  chromium: boolean;
  sets: number;
  programs: string[];
}

function parse(argv: string[]): Options {
  const options: Options = { runs: 15, parts: [], webkit: null, threads: 20_000, chromium: true, sets: 1, programs: [] };
  let build = '';
  let services = '';
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    if (arg === '--webkit') build = argv[++i] ?? '';
    else if (arg === '--services') services = argv[++i] ?? '';
    else if (arg === '--no-chromium') options.chromium = false;
    else if (arg === '--threads') options.threads = Number(argv[++i]);
    else if (arg === '--sets') options.sets = Number(argv[++i]);
    else if (arg === '--program') options.programs.push(path.resolve(argv[++i] ?? ''));
    else if (/^\d+$/.test(arg) && Number(arg) > 0) options.runs = Number(arg);
    else if (['list', 'scroll', 'reader'].includes(arg)) options.parts.push(arg);
    else throw new Error(`unknown argument ${arg}`);
  }
  if (build !== '' || services !== '') {
    if (build === '' || services === '') throw new Error('--webkit BUILD goes with --services ENDPOINTS');
    options.webkit = { build: path.resolve(build), services: path.resolve(services) };
  }
  return options;
}

async function main(): Promise<void> {
  const options = parse(process.argv.slice(2));
  const part = (name: string) => options.parts.length === 0 || options.parts.includes(name);
  const folder = mkdtempSync(path.join(tmpdir(), 'orvan-web-bench-'));
  try {
    const webkit = options.webkit ? { ...options.webkit, folder, threads: options.threads } : null;
    const store = webkit ? makeWebKitStore(webkit) : null;
    for (let set = 1; set <= options.sets; set++) {
      if (options.sets > 1) console.log(`=== set ${set} of ${options.sets}`);
      const engines: BudgetFigures[] = [];
      if (options.chromium) {
        const figures = await measureChromium(options.runs, part);
        report(figures);
        engines.push(figures);
      }
      if (webkit && store) {
        const program = options.programs.length > 0 ? options.programs[(set - 1) % options.programs.length] : undefined;
        const figures = await measureWebKit({ ...webkit, program }, store, options.runs, part);
        report(figures);
        engines.push(figures);
      }
      if (engines.length > 1) sideBySide(engines);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
