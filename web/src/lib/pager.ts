// The page numbers a pager shows, with gaps, and the line above it.

export type PagerItem = number | 'gap';

// Pages from 1; all of them up to seven, else the first, the last, the
// current one with its neighbours, and gaps between.
export function pageNumbers(current: number, pages: number): PagerItem[] {
  if (pages <= 7) return Array.from({ length: Math.max(0, pages) }, (_, i) => i + 1);
  let a = Math.max(2, current - 1);
  let b = Math.min(pages - 1, current + 1);
  if (a <= 3) {
    a = 2;
    b = Math.min(pages - 1, 4);
  }
  if (b >= pages - 2) {
    b = pages - 1;
    a = Math.max(2, pages - 3);
  }
  const out: PagerItem[] = [1];
  if (a > 2) out.push('gap');
  for (let p = a; p <= b; p++) out.push(p);
  if (b < pages - 1) out.push('gap');
  out.push(pages);
  return out;
}

export interface PagerState {
  pages: number;
  // The current page from 0, kept inside the pages.
  current: number;
  from: number;
  to: number;
}

export function pagerState(total: number, perPage: number, page: number): PagerState {
  const size = Math.max(1, perPage);
  const pages = Math.max(1, Math.ceil(total / size));
  const current = Math.max(0, Math.min(page, pages - 1));
  return {
    pages,
    current,
    from: total === 0 ? 0 : current * size + 1,
    to: Math.min(total, (current + 1) * size),
  };
}
