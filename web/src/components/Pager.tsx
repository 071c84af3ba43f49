// The pager under a paged list: what is shown, first / previous / numbers /
// next / last, and the choice of page size.

import type { DictKey } from '../lib/i18n';
import { useT } from '../lib/i18n/context';
import { pageNumbers, pagerState } from '../lib/pager';

interface PagerProps {
  total: number;
  perPage: number;
  // From 0.
  page: number;
  sizes: readonly number[];
  showingKey: DictKey;
  unitKey: DictKey;
  // The page size's label; the lists' own by default.
  labelKey?: DictKey;
  onPage: (page: number) => void;
  onPerPage: (n: number) => void;
  class?: string;
}

export function Pager({
  total,
  perPage,
  page,
  sizes,
  showingKey,
  unitKey,
  labelKey = 'reader.attPerPageLabel',
  onPage,
  onPerPage,
  class: extra,
}: PagerProps) {
  const t = useT();
  const { pages, current, from, to } = pagerState(total, perPage, page);
  const first = current === 0;
  const last = current >= pages - 1;
  return (
    <nav class={`pager ${extra ?? ''}`} aria-label="pager">
      <span class="pager-text">{t(showingKey, { from, to, total, cur: current + 1, pages })}</span>
      <span class="pager-buttons">
        <button type="button" class="pg-btn" disabled={first} onClick={() => onPage(0)}>
          « {t('reader.attFirst')}
        </button>
        <button type="button" class="pg-btn" disabled={first} onClick={() => onPage(current - 1)}>
          ‹ {t('reader.attPrev')}
        </button>
        {pageNumbers(current + 1, pages).map((p, i) =>
          p === 'gap' ? (
            <span key={`gap${i}`} class="pg-gap">
              …
            </span>
          ) : (
            <button
              key={p}
              type="button"
              class={`pg-btn pg-num ${p === current + 1 ? 'pg-current' : ''}`}
              aria-current={p === current + 1 ? 'page' : undefined}
              onClick={() => onPage(p - 1)}
            >
              {p}
            </button>
          ),
        )}
        <button type="button" class="pg-btn" disabled={last} onClick={() => onPage(current + 1)}>
          {t('reader.attNext')} ›
        </button>
        <button type="button" class="pg-btn" disabled={last} onClick={() => onPage(pages - 1)}>
          {t('reader.attLast')} »
        </button>
      </span>
      <label class="pg-size">
        {t(labelKey)}
        <select value={String(perPage)} onChange={(e) => onPerPage(Number(e.currentTarget.value))}>
          {sizes.map((n) => (
            <option key={n} value={String(n)}>
              {n}
            </option>
          ))}
        </select>
        {t(unitKey)}
      </label>
    </nav>
  );
}
