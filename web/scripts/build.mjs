// Bundles the pages (or the tests) with esbuild.
//
//   node scripts/build.mjs pages <out>   the four pages at the top of <out>,
//                                        their scripts and styles under assets/
//   node scripts/build.mjs tests <out>   the node and page tests, and the bridge
//                                        fake the page tests put into Chromium
//   node scripts/build.mjs bench <out>   the budget bench (bench/web)
//
// Type checking is a separate step (tsc), run first by the build.

import * as esbuild from 'esbuild';
import { mkdir, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// Each page: its entry module, the document's language and title, and
// whether it carries the viewport line.
const PAGES = [
  { file: 'index.html', entry: 'main', src: 'src/pages/main/main.tsx', lang: 'zh-CN', title: 'Orvan', viewport: true },
  { file: 'splash.html', entry: 'splash', src: 'src/pages/splash/splash.tsx', lang: 'zh-CN', title: 'Orvan', viewport: false },
  { file: 'unlock.html', entry: 'unlock', src: 'src/pages/unlock/unlock.tsx', lang: 'zh', title: 'Orvan 解锁', viewport: true },
  {
    file: 'sync-progress.html',
    entry: 'sync',
    src: 'src/pages/sync-progress/sync.tsx',
    lang: 'zh-CN',
    title: '收取邮件',
    viewport: true,
  },
];

const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function pageHtml(page, script, css) {
  const rel = (p) => escapeHtml(path.relative(outDirAbs, path.resolve(webDir, p)).split(path.sep).join('/'));
  const lines = [
    '<!doctype html>',
    `<html lang="${page.lang}">`,
    '<head>',
    '<meta charset="UTF-8">',
    ...(page.viewport ? ['<meta name="viewport" content="width=device-width, initial-scale=1.0">'] : []),
    `<title>${escapeHtml(page.title)}</title>`,
    // No icon file: without this line the web view asks for /favicon.ico.
    '<link rel="icon" href="data:,">',
    `<script type="module" crossorigin src="${rel(script)}"></script>`,
    ...(css ? [`<link rel="stylesheet" crossorigin href="${rel(css)}">`] : []),
    '</head>',
    '<body>',
    '<div id="root"></div>',
    '</body>',
    '</html>',
    '',
  ];
  return lines.join('\n');
}

let outDirAbs = '';

async function buildPages(outDir) {
  outDirAbs = path.resolve(outDir);
  await rm(outDirAbs, { recursive: true, force: true });
  await mkdir(outDirAbs, { recursive: true });
  const result = await esbuild.build({
    absWorkingDir: webDir,
    entryPoints: Object.fromEntries(PAGES.map((p) => [p.entry, p.src])),
    outdir: outDirAbs,
    entryNames: 'assets/[name]-[hash]',
    assetNames: 'assets/[name]-[hash]',
    bundle: true,
    // One script a page, without chunks shared between the pages: the web
    // view keeps no cache of what it fetched (the pages come from memory),
    // so a preloaded chunk was fetched again when the module graph asked
    // for it, and each shared chunk was a further round trip through the
    // program's main thread, made only once the page's script was parsed.
    splitting: false,
    format: 'esm',
    target: ['es2022', 'safari16'],
    minify: true,
    jsx: 'automatic',
    jsxImportSource: 'preact',
    charset: 'utf8',
    legalComments: 'none',
    metafile: true,
    logLevel: 'warning',
  });
  const outputs = {};
  for (const [file, meta] of Object.entries(result.metafile.outputs)) outputs[file] = meta;
  for (const page of PAGES) {
    const script = Object.keys(outputs).find((f) => outputs[f].entryPoint === page.src);
    if (!script) throw new Error(`no output for ${page.src}`);
    const html = pageHtml(page, script, outputs[script].cssBundle);
    await writeFile(path.join(outDirAbs, page.file), html);
  }
}

async function testEntries(dir) {
  const out = [];
  for (const entry of await readdir(path.join(webDir, dir), { withFileTypes: true })) {
    const rel = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await testEntries(rel)));
    else if (entry.name.endsWith('.test.ts') || entry.name.endsWith('.test.tsx')) out.push(rel);
  }
  return out;
}

async function buildTests(outDir) {
  const abs = path.resolve(outDir);
  await rm(abs, { recursive: true, force: true });
  // Node tests: CommonJS, so that the packages left outside the bundle are
  // found through NODE_PATH from the build folder.
  await esbuild.build({
    absWorkingDir: webDir,
    entryPoints: await testEntries('test'),
    outdir: abs,
    outbase: 'test',
    bundle: true,
    platform: 'node',
    format: 'cjs',
    target: 'node20',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    external: ['playwright-core', 'esbuild'],
    sourcemap: 'inline',
    logLevel: 'warning',
  });
  // The bridge fake, run in the page before any page script.
  await esbuild.build({
    absWorkingDir: webDir,
    entryPoints: ['test/fake/bridge-fake.ts'],
    outfile: path.join(abs, 'fake', 'bridge-fake.js'),
    bundle: true,
    format: 'iife',
    target: 'es2022',
    logLevel: 'warning',
  });
}

async function buildBench(outDir) {
  await esbuild.build({
    absWorkingDir: webDir,
    entryPoints: ['../bench/web/budgets.ts', '../bench/web/mail-budgets.ts'],
    outdir: path.resolve(outDir),
    bundle: true,
    platform: 'node',
    format: 'cjs',
    target: 'node20',
    external: ['playwright-core'],
    logLevel: 'warning',
  });
}

const BUILDS = { pages: buildPages, tests: buildTests, bench: buildBench };
const [mode, out] = process.argv.slice(2);
if (!out || !Object.hasOwn(BUILDS, mode)) {
  console.error('usage: build.mjs pages|tests|bench <out>');
  process.exit(2);
}
await BUILDS[mode](out);
