// The status bar: the fetch state (a click retries a failed fetch), the send
// receipts still under way, and the data directory's mode and place.

import { useT } from '../../lib/i18n/context';
import { actions, shallow, useApp } from '../../lib/store';
import type { SyncHuman } from '../../lib/store/fields';
import type { SyncEventPayload } from '../../lib/types';
import './status-bar.css';

type T = ReturnType<typeof useT>;

// The status text from the fetch state; `fetched` counts the kept
// "MessageFetched" events.
export function statusText(t: T, human: SyncHuman, active: boolean, events: readonly SyncEventPayload[]): string {
  const fetched = events.filter((e) => e?.kind === 'MessageFetched').length;
  if (active) {
    if (human.kind === 'connecting') return t('sync.connecting');
    if (human.kind === 'folder' && human.folder) return `${t('sync.fetching')} ${human.folder}…`;
    return t('sync.checking');
  }
  if (human.kind === 'cancelled') return t('sync.cancelled');
  if (human.kind === 'failed') return human.detail ? `${t('sync.failedRetry')}：${human.detail}` : t('sync.failedRetry');
  if (human.kind === 'done' || fetched > 0) return fetched > 0 ? t('sync.doneNew', { n: fetched }) : t('sync.upToDate');
  return t('sync.idle');
}

export function StatusBar() {
  const t = useT();
  const s = useApp(
    (st) => ({
      active: st.syncActive,
      status: st.syncStatus,
      human: st.syncHuman,
      events: st.syncEvents,
      receipts: st.outbox,
      info: st.info,
    }),
    shallow,
  );
  const text = statusText(t, s.human, s.active, s.events);
  const failed = !s.active && s.human.kind === 'failed';
  const pending = s.receipts.filter((r) => r.state !== 'sent').length;
  const failedSends = s.receipts.filter((r) => r.state === 'failed').length;
  const retry = () => {
    const a = actions();
    const id = a.syncHuman.accountId;
    void (id !== null ? a.syncAccount(id) : a.syncAllAccounts());
  };
  return (
    <footer class="status-bar" aria-label="status">
      {s.active && <span class="spinner" aria-hidden="true" />}
      {failed ? (
        <button type="button" class="sb-status sb-failed" title={s.status || 'sync'} onClick={retry}>
          {text}
        </button>
      ) : (
        <span class="sb-status" title={s.status || 'sync'}>
          {text}
        </span>
      )}
      {pending > 0 && (
        <button type="button" class="sb-outbox" onClick={() => actions().setView('outbox')}>
          ✉ {t('compose.outbox')}: {pending}
          {failedSends > 0 && ` (${failedSends} ${t('state.failed')})`}
        </button>
      )}
      {s.info && (
        <>
          {s.info.dataMode === 'fallback' ? (
            <span class="sb-warn">· {t('status.fallback')}</span>
          ) : (
            <span>· {t('settings.portableYes')}</span>
          )}
          {s.info.migratedFrom && <span class="sb-ok">· {t('status.migrated')}</span>}
          <span class="sb-dir" title={String(s.info.dataDir ?? '')}>
            · {String(s.info.dataDir ?? '')}
          </span>
        </>
      )}
    </footer>
  );
}
