// The outbox page: the outgoing items of the selected account (else the
// first) with their state, retry and cancel for the waiting ones, and a
// pager of 20 items a page.

import { useEffect } from 'preact/hooks';
import { Pager } from '../../components/Pager';
import { useT } from '../../lib/i18n/context';
import { actions, shallow, useApp } from '../../lib/store';
import { OUTBOX_PAGE_SIZE } from '../../lib/store/slices/compose';
import type { OutboxItemDto } from '../../lib/types';
import './outbox.css';

const SIZES = [OUTBOX_PAGE_SIZE] as const;

function localTime(ms: number): string {
  const d = new Date(ms);
  return Number.isFinite(d.getTime()) ? d.toLocaleString('zh-CN', { hour12: false }) : '—';
}

function OutboxRow({ item }: { item: OutboxItemDto }) {
  const t = useT();
  const waiting = item.state === 'queued' || item.state === 'retrying';
  const recipients = Array.isArray(item.recipients) && item.recipients.length > 0 ? item.recipients.join(', ') : '—';
  return (
    <li class="outbox-row">
      <span class={`state-chip state-${item.state}`}>{t(`state.${item.state}` as 'state.sent')}</span>
      {item.scheduledAt !== null && item.scheduledAt !== undefined && (
        <span class="outbox-sched" title={t('compose.schedAt')}>
          ⏰ {localTime(item.scheduledAt)}
        </span>
      )}
      <span class="outbox-recipients" title={recipients}>
        {recipients}
      </span>
      <span class="outbox-attempts" title={item.lastError ?? undefined}>
        ×{item.attempts}
        {item.lastError ? ` · ${item.lastError}` : ''}
      </span>
      <span class="outbox-actions">
        <button type="button" class="btn btn-small" disabled={!waiting} onClick={() => actions().retryOutboxItem(item.id)}>
          ↻ {t('outbox.retry')}
        </button>
        <button type="button" class="btn btn-small" disabled={!waiting} onClick={() => actions().cancelOutboxItem(item.id)}>
          ✕ {t('outbox.cancel')}
        </button>
      </span>
    </li>
  );
}

export function OutboxPage() {
  const t = useT();
  const items = useApp((s) => s.outboxItems, shallow);
  const total = useApp((s) => s.outboxTotal);
  const page = useApp((s) => s.outboxPage);
  const loading = useApp((s) => s.outboxLoading);
  const accountId = useApp((s) => s.selectedAccountId ?? s.accounts[0]?.id ?? null);

  useEffect(() => {
    actions().loadOutbox(true).catch(() => {});
  }, [accountId]);

  const firstLoad = loading && items.length === 0;
  return (
    <section class="outbox-page" aria-label={t('outbox.title')}>
      <header class="outbox-head">
        <h2 class="outbox-title">✉ {t('outbox.title')}</h2>
        <button type="button" class="btn btn-primary" onClick={() => actions().setView('mail')}>
          ← {t('settings.back')}
        </button>
      </header>
      <p class="outbox-hint">{t('outbox.hint', { n: total })}</p>
      {firstLoad ? (
        <span class="spinner outbox-spinner" role="progressbar" aria-busy="true" />
      ) : items.length === 0 ? (
        <p class="outbox-empty">{t('outbox.empty')}</p>
      ) : (
        <ul class="outbox-list">
          {items.map((item) => (
            <OutboxRow key={item.id} item={item} />
          ))}
        </ul>
      )}
      {total > 0 && (
        <Pager
          total={total}
          perPage={OUTBOX_PAGE_SIZE}
          page={page}
          sizes={SIZES}
          showingKey="outbox.showing"
          unitKey="outbox.perUnit"
          labelKey="outbox.perLabel"
          onPage={(p) => actions().setOutboxPage(p).catch(() => {})}
          onPerPage={() => {}}
        />
      )}
    </section>
  );
}
