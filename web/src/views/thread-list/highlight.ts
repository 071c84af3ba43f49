// Search-term highlighting of a snippet: the ranges of the text that match a
// term of the query, merged where they touch.

const isIdeograph = (c: string) => c >= '\u4e00' && c <= '\u9fff';

// A token with two ideographs in a row gives its non-overlapping pairs of
// ideographs, left to right (the full-text index works on such pairs); any
// other token is a term as it is.
export function searchTerms(query: string): string[] {
  const terms: string[] = [];
  for (const token of query.trim().split(/\s+/)) {
    if (token === '') continue;
    const chars = [...token];
    const pairs: string[] = [];
    let run: string[] = [];
    const flush = () => {
      for (let i = 0; i + 1 < run.length; i += 2) pairs.push(run[i]! + run[i + 1]!);
      run = [];
    };
    for (const c of chars) {
      if (isIdeograph(c)) run.push(c);
      else flush();
    }
    flush();
    const hasPair = chars.some((c, i) => isIdeograph(c) && i + 1 < chars.length && isIdeograph(chars[i + 1]!));
    if (hasPair) terms.push(...pairs);
    else terms.push(token);
  }
  return terms;
}

export interface Piece {
  text: string;
  mark: boolean;
}

// The text cut into plain and marked pieces.
// Lower case unit by unit, so that positions in the folded text are
// positions in the text (a few letters grow when lowered as a whole).
function fold(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    const l = c.toLowerCase();
    out += l.length === 1 ? l : c;
  }
  return out;
}

export function highlight(text: string, query: string): Piece[] {
  const lower = fold(text);
  const ranges: [number, number][] = [];
  for (const term of searchTerms(query)) {
    const t = fold(term);
    if (t === '') continue;
    for (let at = lower.indexOf(t); at >= 0; at = lower.indexOf(t, at + t.length)) ranges.push([at, at + t.length]);
  }
  if (ranges.length === 0) return [{ text, mark: false }];
  ranges.sort((a, b) => a[0] - b[0]);
  const merged: [number, number][] = [];
  for (const r of ranges) {
    const last = merged.at(-1);
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([r[0], r[1]]);
  }
  const out: Piece[] = [];
  let pos = 0;
  for (const [from, to] of merged) {
    if (from > pos) out.push({ text: text.slice(pos, from), mark: false });
    out.push({ text: text.slice(from, to), mark: true });
    pos = to;
  }
  if (pos < text.length) out.push({ text: text.slice(pos), mark: false });
  return out;
}
