// The main page's style sheets are bundled into one global sheet, so a class
// two sheets style on its own is styled twice, and which rule wins depends on
// the order the bundler happens to put the sheets in. These checks read the
// sources: each class is styled on its own in one sheet only, and each class
// a sheet styles is one the code names.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { env } from '../harness/env';

// The pages with sheets of their own (each its own bundle).
const OWN_PAGES = ['splash', 'unlock', 'sync-progress'].map((p) => path.join('pages', p));

function sources(dir: string, out: string[] = []): string[] {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) sources(full, out);
    else if (/\.(tsx?|css)$/.test(entry.name)) out.push(full);
  }
  return out;
}

// Every selector of a sheet, comments and at-rule heads left out.
function selectors(css: string): string[] {
  const out: string[] = [];
  for (const m of css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{/g)) {
    const head = m[1]!.trim();
    if (!head.startsWith('@')) out.push(...head.split(',').map((s) => s.trim()));
  }
  return out;
}

const classesOf = (selector: string) => [...selector.matchAll(/\.([A-Za-z_][\w-]*)/g)].map((m) => m[1]!);

const src = env.src();
const files = sources(src);
const code = files.filter((f) => !f.endsWith('.css')).map((f) => readFileSync(f, 'utf8'));
// The sheets the main page's modules import.
const mainSheets = [
  ...new Set(
    files
      .filter((f) => !f.endsWith('.css') && !OWN_PAGES.some((p) => path.relative(src, f).startsWith(p)))
      .flatMap((f) =>
        [...readFileSync(f, 'utf8').matchAll(/^import '([^']+\.css)';$/gm)].map((m) => path.resolve(path.dirname(f), m[1]!)),
      ),
  ),
].sort();

describe("the main page's style sheets", () => {
  it('are found', () => {
    assert.ok(mainSheets.length >= 10, mainSheets.join('\n'));
  });

  it('style each class on its own (without a parent) in one sheet only', () => {
    const homes = new Map<string, string[]>();
    for (const sheet of mainSheets)
      for (const selector of new Set(selectors(readFileSync(sheet, 'utf8'))))
        if (!/[\s>+~]/.test(selector) && selector.startsWith('.'))
          homes.set(selector, [...(homes.get(selector) ?? []), path.relative(src, sheet)]);
    const twice = [...homes].filter(([, sheets]) => sheets.length > 1).map(([selector, sheets]) => `${selector}: ${sheets.join(', ')}`);
    assert.deepEqual(twice, []);
  });

  it('style only classes the code names (whole, or by a prefix it completes at run time)', () => {
    const named = (c: string) =>
      code.some((text) => new RegExp(`(?<![\\w-])${c}(?![\\w-])`).test(text)) ||
      [...c.matchAll(/-/g)].some((m) => code.some((text) => text.includes(`${c.slice(0, m.index + 1)}\${`)));
    const unused = mainSheets.flatMap((sheet) =>
      [...new Set(selectors(readFileSync(sheet, 'utf8')).flatMap(classesOf))]
        .filter((c) => !named(c))
        .map((c) => `${path.relative(src, sheet)}: .${c}`),
    );
    assert.deepEqual(unused, []);
  });
});
