// The reader's header: subject, sender (a click copies the address),
// recipients, time, size, state marks, actions and the chips.

import { useState } from 'preact/hooks';
import { forwardSeed, replySeed } from '../../lib/compose';
import { formatLongDate, formatSize } from '../../lib/format';
import { useLang, useT } from '../../lib/i18n/context';
import { lineText, senderAddress, splitRecipients } from '../../lib/mail-text';
import { actions, useApp } from '../../lib/store';
import { FLAG_ANSWERED, FLAG_SEEN } from '../../lib/store/slices/threads';
import type { AttachmentDto, MessageViewDto } from '../../lib/types';

const SHOWN_RECIPIENTS = 2;

export function MessageHeader({ view, pixels }: { view: MessageViewDto; pixels: number }) {
  const t = useT();
  const lang = useLang();
  const record = view.record;
  const rawView = useApp((s) => s.rawView);
  const messageCount = useApp((s) => s.threads.find((r) => r.threadId === s.selectedThreadId)?.messageCount ?? 1);
  const [allTo, setAllTo] = useState(false);
  const recipients = splitRecipients(record.recipients);
  const attachments: AttachmentDto[] = Array.isArray(record.attachments) ? record.attachments : [];
  const flags = Number(record.flags) || 0;
  const size = formatSize(Number(record.totalSize) || 0);
  const unread = (flags & FLAG_SEEN) === 0;
  const answered = (flags & FLAG_ANSWERED) !== 0;
  const showFlags = unread || answered || record.orphaned === true || messageCount > 1;

  const copySender = () => {
    const address = senderAddress(record.fromText);
    navigator.clipboard?.writeText(address).catch(() => {});
    actions().showToast('reader.copied');
  };
  const compose = (mode: 'reply' | 'forward') => actions().openCompose(mode === 'reply' ? replySeed(record) : forwardSeed(record));

  return (
    <header class="msg-header">
      <h2 class="msg-subject">{lineText(record.subject, 2000) || '(无主题)'}</h2>
      <dl class="msg-meta">
        <dt>{t('reader.metaFrom')}</dt>
        <dd>
          <button type="button" class="meta-from" onClick={copySender}>
            {lineText(record.fromText, 1000) || '—'}
          </button>
        </dd>
        <dt>{t('reader.metaTo')}</dt>
        <dd class="meta-to">
          {recipients.length === 0
            ? '—'
            : (allTo ? recipients : recipients.slice(0, SHOWN_RECIPIENTS)).map((r, i) => (
                <span key={i} class="recipient">
                  {lineText(r)}
                </span>
              ))}
          {recipients.length > SHOWN_RECIPIENTS && (
            <button type="button" class="link-btn" onClick={() => setAllTo(!allTo)}>
              {allTo ? t('reader.metaLess') : t('reader.metaMore', { n: recipients.length - SHOWN_RECIPIENTS })}
            </button>
          )}
        </dd>
        <dt>{t('reader.metaTime')}</dt>
        <dd>🕒 {formatLongDate(record.receivedAt, lang)}</dd>
        <dt>{t('reader.metaSize')}</dt>
        <dd>{size}</dd>
      </dl>
      {showFlags && (
        <div class="msg-flags">
          {[
            unread && `🔵 ${t('reader.flagUnread')}`,
            answered && `↩ ${t('reader.flagAnswered')}`,
            record.orphaned === true && t('reader.flagOrphaned'),
            messageCount > 1 && t('reader.conversation', { n: messageCount }),
          ]
            .filter(Boolean)
            .join(' · ')}
        </div>
      )}
      <div class="msg-actions">
        <button type="button" class="btn btn-small" onClick={() => compose('reply')}>
          ↩ {t('reader.reply')}
        </button>
        <button type="button" class="btn btn-small" onClick={() => compose('forward')}>
          ➦ {t('reader.forward')}
        </button>
        {pixels > 0 && (
          <span class="msg-chip msg-chip-warn" title={t('reader.trackersTip')}>
            ⚠ {t('reader.trackers', { n: pixels })}
          </span>
        )}
        {attachments.length > 0 && (
          <span class="msg-chip" title={attachments.map((a) => `${a.filename} (${formatSize(Number(a.size) || 0)})`).join('\n')}>
            📎 {t('reader.attachments', { n: attachments.length })}
          </span>
        )}
        <span class="msg-chip" title={t('reader.msgSizeTip')}>
          {size}
        </span>
        <button type="button" class="btn btn-small" onClick={() => actions().setRawView(!rawView)}>
          {rawView ? t('reader.safeView') : t('reader.rawView')}
        </button>
      </div>
      <div class="msg-hint">{t('reader.shortcutHint')}</div>
    </header>
  );
}
