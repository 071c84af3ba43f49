// The search box: one full-text search 300 ms after the last key. Its count
// is the thread list's total.

import { useEffect, useRef, useState } from 'preact/hooks';
import { useT } from '../../lib/i18n/context';
import { actions, useApp } from '../../lib/store';

export const SEARCH_DELAY_MS = 300;
export const SEARCH_BOX_ID = 'orvan-search';

// Focuses the search box and selects its text (the shortcuts and the
// palette use it).
export function focusSearchBox(): void {
  const box = document.getElementById(SEARCH_BOX_ID) as HTMLInputElement | null;
  box?.focus();
  box?.select();
}

export function SearchBox() {
  const t = useT();
  const stored = useApp((s) => s.searchQuery);
  const [text, setText] = useState(stored);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  // The refresh button clears the search in the store; the box follows.
  useEffect(() => {
    if (stored !== text && timer.current === undefined) setText(stored);
  }, [stored]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <input
      id={SEARCH_BOX_ID}
      class="input search-box"
      type="search"
      value={text}
      placeholder={t('nav.searchPlaceholder')}
      aria-label={t('nav.searchPlaceholder')}
      onInput={(e) => {
        const value = e.currentTarget.value;
        setText(value);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => {
          timer.current = undefined;
          void actions().setSearch(value);
        }, SEARCH_DELAY_MS);
      }}
    />
  );
}
