// The command palette: the main actions and a fetch per account, filtered by
// what the user types; arrows move the highlight, Enter or a click runs it.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Modal } from '../../components/Dialog';
import type { Translate } from '../../lib/i18n';
import { useT } from '../../lib/i18n/context';
import { actions, appStore, type AppState } from '../../lib/store';
import { focusSearchBox } from '../thread-list/SearchBox';
import { composeNew } from './mail-commands';

export interface PaletteEntry {
  id: string;
  label: string;
  run: () => void;
}

const SEARCH_FOCUS_DELAY_MS = 60;

export function paletteEntries(t: Translate, s: AppState): PaletteEntry[] {
  const a = actions();
  const layout = (readerLayout: 'right' | 'bottom' | 'list') => () => {
    const patch = readerLayout === 'list' ? { readerLayout } : { readerLayout, readerCollapsed: false };
    appStore.setState(patch);
    void a.saveUiPatch(patch);
  };
  return [
    { id: 'compose', label: `✚ ${t('nav.compose')}`, run: composeNew },
    { id: 'syncAll', label: `⇄ ${t('toolbar.receiveAll')}`, run: () => void a.syncAllAccounts() },
    {
      id: 'search',
      label: `🔍 ${t('nav.searchPlaceholder')}`,
      run: () => {
        // The box lives in the mail view's toolbar.
        a.setView('mail');
        setTimeout(focusSearchBox, SEARCH_FOCUS_DELAY_MS);
      },
    },
    { id: 'settings', label: `⚙ ${t('nav.settings')}`, run: () => a.setView('settings') },
    { id: 'theme', label: `☾ ${t('nav.theme')}`, run: () => a.setTheme(appStore.getState().theme === 'dark' ? 'light' : 'dark') },
    { id: 'layoutRight', label: `▤ ${t('settings.layoutRight')}`, run: layout('right') },
    { id: 'layoutBottom', label: `▬ ${t('settings.layoutBottom')}`, run: layout('bottom') },
    { id: 'layoutList', label: `☰ ${t('settings.layoutList')}`, run: layout('list') },
    ...s.accounts.map((acc) => ({
      id: `sync-${acc.id}`,
      label: `⇄ ${t('toolbar.receive')}${t('common.colon')}${acc.displayName || acc.email}`,
      run: () => void a.syncAccount(acc.id),
    })),
  ];
}

export function filterEntries(entries: PaletteEntry[], filter: string): PaletteEntry[] {
  const f = filter.trim().toLowerCase();
  return f === '' ? entries : entries.filter((e) => e.label.toLowerCase().includes(f));
}

export function CommandPalette({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [filter, setFilter] = useState('');
  const [at, setAt] = useState(0);
  const all = useMemo(() => paletteEntries(t, appStore.getState()), [t]);
  const shown = filterEntries(all, filter);
  const list = useRef<HTMLUListElement>(null);

  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [at]);

  const run = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    entry.run();
  };

  return (
    <Modal title={t('palette.title')} onCancel={onClose} class="palette">
      <div class="dialog-head">
        <h3 class="dialog-title">{t('palette.title')}</h3>
        <button type="button" class="icon-btn" aria-label={t('common.close')} onClick={onClose}>
          ✕
        </button>
      </div>
      <input
        class="input palette-filter"
        data-autofocus
        value={filter}
        placeholder={t('palette.placeholder')}
        aria-label={t('palette.placeholder')}
        role="combobox"
        aria-expanded="true"
        aria-controls="palette-list"
        onInput={(e) => {
          setFilter(e.currentTarget.value);
          setAt(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            setAt((i) => Math.min(shown.length - 1, i + 1));
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            setAt((i) => Math.max(0, i - 1));
          } else if (e.key === 'Enter') {
            e.preventDefault();
            run(shown[at]);
          }
        }}
      />
      {shown.length === 0 ? (
        <p class="palette-empty">{t('palette.empty')}</p>
      ) : (
        <ul id="palette-list" ref={list} class="palette-list" role="listbox" aria-label={t('palette.title')}>
          {shown.map((entry, i) => (
            <li
              key={entry.id}
              role="option"
              aria-selected={i === at}
              class={`palette-item${i === at ? ' is-active' : ''}`}
              onMouseEnter={() => setAt(i)}
              onClick={() => run(entry)}
            >
              {entry.label}
            </li>
          ))}
        </ul>
      )}
      <p class="palette-hint">{t('palette.hotkeyHint')}</p>
    </Modal>
  );
}
