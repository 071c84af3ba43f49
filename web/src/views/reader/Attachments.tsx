// The open message's attachments: a page of rows with single saving, a
// selection saved into one folder, and the re-reading of a list that is not
// known yet.

import { useEffect, useState } from 'preact/hooks';
import { Pager } from '../../components/Pager';
import { api } from '../../lib/api';
import { formatSize } from '../../lib/format';
import { useT } from '../../lib/i18n/context';
import { actions, appStore, useApp } from '../../lib/store';
import type { AttachmentDto, Id, MessageDto } from '../../lib/types';

export const ATT_PER_PAGE_CHOICES = [10, 20, 50] as const;

const icon = (mime: unknown) => {
  const m = String(mime ?? '');
  if (m.startsWith('image/')) return '🖼';
  if (m === 'application/pdf') return '📕';
  if (m.includes('zip') || m.includes('compressed')) return '🗜';
  return '📄';
};

export const attachmentName = (a: AttachmentDto) => (typeof a.filename === 'string' && a.filename !== '' ? a.filename : '');

export function Attachments({ record }: { record: MessageDto }) {
  const t = useT();
  const perPage = useApp((s) => s.attPerPage);
  const downloading = useApp((s) => s.downloadingAtts);
  const list: AttachmentDto[] = Array.isArray(record.attachments) ? record.attachments : [];
  const [page, setPage] = useState(0);
  const [selected, setSelected] = useState<ReadonlySet<Id>>(new Set());
  const [batch, setBatch] = useState<{ done: number; total: number } | null>(null);
  const [offline, setOffline] = useState(false);
  const [reading, setReading] = useState(false);
  const unknown = record.hasAttachments === true && list.length === 0;

  useEffect(() => setPage(0), [perPage]);

  const readAgain = async () => {
    setReading(true);
    const answer = await actions().refreshAttachments(record.id, true);
    setReading(false);
    setOffline(answer === null);
  };

  // A list not known yet is read again once per message, quietly.
  useEffect(() => {
    if (!unknown || appStore.getState().attAutoTried[record.id]) return;
    actions().markAttAutoTried(record.id);
    void readAgain();
  }, [record.id]);

  if (unknown)
    return (
      <section class="attachments att-unknown">
        {reading ? (
          <span>
            <span class="spinner" /> {t('reader.attAutoFetching')}
          </span>
        ) : offline ? (
          <span>
            📴 {t('reader.attOfflineFlag')}{' '}
            <button type="button" class="btn btn-small" onClick={() => void readAgain()}>
              {t('reader.attRefresh')}
            </button>
          </span>
        ) : (
          <span>{t('reader.attFetchInfo')}</span>
        )}
      </section>
    );
  if (list.length === 0) return null;

  const many = list.length >= 2;
  const total = list.reduce((n, a) => n + (Number(a.size) || 0), 0);
  const start = page * perPage;
  const rows = list.slice(start, start + perPage);
  const all = selected.size === list.length;
  const toggle = (id: Id) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };

  const saveSelected = async () => {
    const picked = list.filter((a) => selected.has(a.id));
    let dir: string | null;
    try {
      dir = await api.pickDirectory();
    } catch (e) {
      actions().showError(e);
      return;
    }
    if (typeof dir !== 'string' || dir === '') return;
    setBatch({ done: 0, total: picked.length });
    for (let i = 0; i < picked.length; i++) {
      const a = picked[i]!;
      try {
        const path = await api.resolveUniquePath(dir, attachmentName(a) || 'attachment');
        await api.downloadAttachment(record.id, a.id, String(path));
      } catch (e) {
        setBatch(null);
        actions().showError(e);
        return;
      }
      setBatch({ done: i + 1, total: picked.length });
    }
    setBatch(null);
    setSelected(new Set());
    actions().showToast('reader.attBatchDone');
  };

  return (
    <section class="attachments" aria-label={t('reader.attSection')}>
      <div class="att-title">
        {many && (
          <input
            type="checkbox"
            title={t('reader.attSelectAll')}
            aria-label={t('reader.attSelectAll')}
            checked={all}
            ref={(el) => {
              if (el) el.indeterminate = selected.size > 0 && !all;
            }}
            onChange={() => setSelected(all ? new Set() : new Set(list.map((a) => a.id)))}
          />
        )}
        <span class="att-title-text">{t('reader.attTitle', { n: list.length })}</span>
        <span class="att-total">{formatSize(total)}</span>
        {many && (
          <button
            type="button"
            class="btn btn-small btn-primary att-batch"
            disabled={selected.size === 0 || batch !== null}
            onClick={() => void saveSelected()}
          >
            {batch ? t('reader.attBatchProgress', batch) : t('reader.attBatchDownload', { n: selected.size })}
          </button>
        )}
      </div>
      <ul class="att-list">
        {rows.map((a) => {
          const name = attachmentName(a) || '(未命名附件)';
          const busy = downloading[a.id] === true;
          return (
            <li key={a.id} class={`att-row ${selected.has(a.id) ? 'picked' : ''}`} onClick={many ? () => toggle(a.id) : undefined}>
              {many && (
                <input
                  type="checkbox"
                  checked={selected.has(a.id)}
                  onClick={(e) => e.stopPropagation()}
                  onChange={() => toggle(a.id)}
                />
              )}
              <span class="att-icon">{icon(a.mimeType)}</span>
              <span class="att-name" title={`${name} · ${String(a.mimeType ?? '')}`}>
                {name}
              </span>
              <span class="att-size">{formatSize(Number(a.size) || 0)}</span>
              <button
                type="button"
                class="btn btn-small"
                disabled={busy}
                onClick={(e) => {
                  e.stopPropagation();
                  void actions().downloadAttachment(record.id, a.id, attachmentName(a) || 'attachment');
                }}
              >
                {busy ? (
                  <>
                    <span class="spinner" /> {t('reader.attDownloading')}
                  </>
                ) : (
                  t('reader.attDownload')
                )}
              </button>
            </li>
          );
        })}
      </ul>
      <Pager
        class="att-pager"
        total={list.length}
        perPage={perPage}
        page={page}
        sizes={ATT_PER_PAGE_CHOICES}
        showingKey="reader.attShowing"
        unitKey="reader.attPerPageUnit"
        onPage={setPage}
        onPerPage={(n) => void actions().setAttPerPage(n)}
      />
    </section>
  );
}
