// The compose form: a modal over the main window, opened empty, seeded for a
// reply or forward, or with the form Escape put away. It reads the recipient
// fields with the page's address-list reader and refuses bad addresses
// before anything is sent; nothing typed is lost on a refusal or a failure.

import { useEffect, useRef, useState } from 'preact/hooks';
import { formatSize } from '../../lib/format';
import { useT } from '../../lib/i18n/context';
import { api } from '../../lib/api';
import {
  composeDto,
  decodedSize,
  defaultScheduleText,
  draftDto,
  initialBody,
  MAX_RECIPIENTS,
  mimeTypeOf,
  parseLocalDateTime,
  readRecipients,
  type AttachmentItem,
  type ComposeFormState,
} from '../../lib/compose';
import { techText } from '../../lib/errors';
import { readStored } from '../../lib/storage';
import { actions, appStore, shallow, useApp } from '../../lib/store';
import { arrayAnswer } from '../../lib/store/checks';
import type { ImportEmlFileDto, SendResultDto } from '../../lib/types';
import { STORE_SIGNATURE } from '../settings/general/ComposeCard';
import './compose.css';

const TO_PLACEHOLDER = 'alice@example.com, bob@example.com';
// Bad addresses named in the message; the rest are counted.
const BAD_SHOWN = 5;

function newForm(): { form: ComposeFormState; restored: boolean } {
  const s = appStore.getState();
  const seed = s.composeInit;
  if (!seed && s.composeParked) return { form: s.composeParked, restored: true };
  return {
    restored: false,
    form: {
      accountId: seed?.accountId ?? s.selectedAccountId ?? s.accounts[0]?.id ?? 0,
      to: seed ? seed.to.join(', ') : '',
      cc: '',
      bcc: '',
      subject: seed?.subject ?? '',
      body: initialBody(seed, readStored(STORE_SIGNATURE) ?? ''),
      showCcBcc: false,
      attachments: [],
      bringSource: false,
      encrypt: false,
      scheduleAt: defaultScheduleText(),
      seed,
    },
  };
}

function badList(bad: string[]): string {
  const shown = bad.slice(0, BAD_SHOWN).map((b) => (b.length > 80 ? `${b.slice(0, 80)}…` : b));
  return bad.length > BAD_SHOWN ? `${shown.join(', ')} … (+${bad.length - BAD_SHOWN})` : shown.join(', ');
}

export function ComposeForm() {
  const t = useT();
  const accounts = useApp((s) => s.accounts, shallow);
  const [{ form: initial, restored }] = useState(newForm);
  const [form, setForm] = useState<ComposeFormState>(initial);
  const [busy, setBusy] = useState(false);
  const [showSchedule, setShowSchedule] = useState(false);
  const [receipt, setReceipt] = useState<SendResultDto | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const toField = useRef<HTMLInputElement>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout>>();
  const latest = useRef(form);
  latest.current = form;

  const patch = (p: Partial<ComposeFormState>) => setForm((f) => ({ ...f, ...p }));
  const seed = form.seed;

  const closing = useRef(false);
  useEffect(() => {
    toField.current?.focus();
    if (restored) {
      actions().takeParkedCompose();
      actions().showToast('compose.restored');
    }
    // What a form that takes this one's place puts away first; nothing once
    // a send has succeeded and the form is about to close.
    const detach = actions().attachComposeForm(() => (closing.current ? null : latest.current));
    return () => {
      detach();
      clearTimeout(closeTimer.current);
    };
  }, []);

  const closeLater = (ms: number) => {
    closing.current = true;
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => actions().closeCompose(), ms);
  };

  // The listed files, then the source message's when the box is ticked;
  // null when one of those could not be read (reported) and the send stops.
  const collectAttachments = async (f: ComposeFormState): Promise<AttachmentItem[] | null> => {
    const out = [...f.attachments];
    if (f.bringSource && f.seed?.mode && f.seed.sourceMessageId !== undefined) {
      for (const att of f.seed.sourceAttachments ?? []) {
        try {
          const data = await api.getAttachmentBytes(f.seed.sourceMessageId, att.id);
          out.push({ filename: att.filename, mimeType: att.mimeType, dataB64: String(data) });
        } catch (e) {
          actions().showError(e);
          actions().showToast('compose.attFetchFail');
          return null;
        }
      }
    }
    return out;
  };

  const busyRef = useRef(false);
  const send = async (scheduled: boolean) => {
    if (busyRef.current) return;
    const f = latest.current;
    const r = readRecipients(f.to, f.cc, f.bcc);
    if (r.bad.length > 0) {
      setProblem(t('compose.badAddress', { v: badList(r.bad) }));
      return;
    }
    if (r.to.length === 0) {
      setProblem(null);
      actions().showToast('compose.needTo');
      return;
    }
    if (r.count > MAX_RECIPIENTS) {
      setProblem(t('compose.tooMany', { n: r.count }));
      return;
    }
    let scheduledAt: number | null = null;
    if (scheduled) {
      const ms = parseLocalDateTime(f.scheduleAt);
      if (!Number.isFinite(ms) || ms <= Date.now()) {
        actions().showToast('compose.schedPast');
        return;
      }
      scheduledAt = ms;
    }
    setProblem(null);
    busyRef.current = true;
    setBusy(true);
    try {
      const files = await collectAttachments(f);
      if (!files) return;
      const subject = f.subject.trim() === '' ? '(无主题)' : f.subject;
      const result = await actions().sendMail(composeDto(f, r, scheduledAt), files, subject);
      if (!result) return;
      setReceipt(result);
      if (scheduled) {
        if (result.state === 'queued') {
          setShowSchedule(false);
          actions().showToast('compose.schedDone');
          closeLater(900);
        }
      } else if (result.state === 'sent' || result.state === 'queued') {
        closeLater(800);
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const saveDraft = () => {
    actions().saveDraft(draftDto(latest.current)).catch(() => {});
  };

  const pickFiles = async () => {
    try {
      const picked = arrayAnswer<ImportEmlFileDto>('pick_attachment_files', await api.pickAttachmentFiles());
      if (picked.length === 0) return;
      setProblem(null);
      const added = picked.map((p) => ({ filename: p.name, mimeType: mimeTypeOf(p.name), dataB64: p.rawB64 }));
      setForm((f) => ({ ...f, attachments: [...f.attachments, ...added] }));
    } catch (e) {
      // The back end's refusal says what is wrong with the file (too large,
      // gone); the form keeps everything it held.
      setProblem(t('compose.attPickFail', { v: techText(e) }));
    }
  };

  useEffect(() => {
    // Bubbling: a dialog over the form (an error) takes its keys in the
    // capturing phase first and stops them there.
    const onKey = (e: KeyboardEvent) => {
      if (appStore.getState().err) return;
      const ctrl = e.ctrlKey || e.metaKey;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        clearTimeout(closeTimer.current);
        closing.current = true;
        const f = latest.current;
        actions().parkCompose(f, draftDto(f)).catch(() => {});
      } else if (ctrl && e.key === 'Enter') {
        e.preventDefault();
        if (!showScheduleRef.current) sendRef.current(false).catch(() => {});
      } else if (ctrl && (e.key === 's' || e.key === 'S')) {
        e.preventDefault();
        saveDraft();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const showScheduleRef = useRef(showSchedule);
  showScheduleRef.current = showSchedule;
  const sendRef = useRef(send);
  sendRef.current = send;

  const totalSize = form.attachments.reduce((n, a) => n + decodedSize(a.dataB64), 0);
  const sourceCount = seed?.sourceAttachments?.length ?? 0;
  const retryable = receipt && (receipt.state === 'retrying' || receipt.state === 'failed');

  return (
    <div class="overlay overlay-form">
      <div class="dialog dialog-form compose-form" role="dialog" aria-modal="true" aria-label={t('compose.title')}>
        <div class="dialog-head">
          <h3 class="dialog-title">✉ {t('compose.title')}</h3>
          <button type="button" class="icon-btn" aria-label={t('compose.close')} onClick={() => actions().closeCompose()}>
            ✕
          </button>
        </div>

        <div class="compose-rows">
          <label class="compose-row">
            <span class="compose-label">From</span>
            <select
              class="input compose-input"
              value={String(form.accountId)}
              onChange={(e) => patch({ accountId: Number(e.currentTarget.value) })}
            >
              {accounts.map((a) => (
                <option key={a.id} value={String(a.id)}>
                  {a.displayName || a.email}
                </option>
              ))}
            </select>
          </label>
          <div class="compose-row">
            <label class="compose-label" for="compose-to">
              {t('compose.to')}
            </label>
            <input
              id="compose-to"
              ref={toField}
              class="input compose-input"
              value={form.to}
              placeholder={TO_PLACEHOLDER}
              spellcheck={false}
              onInput={(e) => patch({ to: e.currentTarget.value })}
            />
            <button
              type="button"
              class={`btn btn-small${form.showCcBcc ? ' compose-toggle-on' : ''}`}
              aria-pressed={form.showCcBcc}
              onClick={() => patch({ showCcBcc: !form.showCcBcc })}
            >
              Cc/Bcc
            </button>
          </div>
          {form.showCcBcc && (
            <>
              <label class="compose-row">
                <span class="compose-label">{t('compose.cc')}</span>
                <input class="input compose-input" value={form.cc} spellcheck={false} onInput={(e) => patch({ cc: e.currentTarget.value })} />
              </label>
              <label class="compose-row">
                <span class="compose-label">{t('compose.bcc')}</span>
                <input class="input compose-input" value={form.bcc} spellcheck={false} onInput={(e) => patch({ bcc: e.currentTarget.value })} />
              </label>
            </>
          )}
          <label class="compose-row">
            <span class="compose-label">{t('compose.subject')}</span>
            <input class="input compose-input" value={form.subject} onInput={(e) => patch({ subject: e.currentTarget.value })} />
          </label>
        </div>

        <textarea
          class="input compose-body"
          aria-label={t('compose.body')}
          placeholder={t('compose.body')}
          value={form.body}
          onInput={(e) => patch({ body: e.currentTarget.value })}
        />

        <div class="compose-att-row">
          <button type="button" class="btn btn-small" onClick={() => pickFiles().catch(() => {})}>
            📎 {t('compose.attach')}
          </button>
          {seed?.mode && (
            <label class="compose-check" title={t('compose.bringSourceAttsTip')}>
              <input type="checkbox" checked={form.bringSource} onChange={(e) => patch({ bringSource: e.currentTarget.checked })} />
              {t('compose.bringSourceAtts')}
              {sourceCount > 0 && `（${sourceCount}）`}
            </label>
          )}
          {form.attachments.length > 0 && (
            <span class="compose-att-total">{t('compose.attTotal', { n: form.attachments.length, size: formatSize(totalSize) })}</span>
          )}
        </div>
        {form.attachments.length > 0 && (
          <ul class="compose-atts">
            {form.attachments.map((a, i) => (
              <li key={`${i}-${a.filename}`} class="compose-att">
                <span class="compose-att-name">{a.filename}</span>
                <span class="compose-att-size">{formatSize(decodedSize(a.dataB64))}</span>
                <button
                  type="button"
                  class="icon-btn"
                  title={t('compose.attRemove')}
                  aria-label={`${t('compose.attRemove')} ${a.filename}`}
                  onClick={() => setForm((f) => ({ ...f, attachments: f.attachments.filter((_, k) => k !== i) }))}
                >
                  ✕
                </button>
              </li>
            ))}
          </ul>
        )}

        {showSchedule && (
          <div class="compose-schedule">
            <label class="compose-check">
              ⏰ {t('compose.schedAt')}
              <input
                type="datetime-local"
                class="input"
                value={form.scheduleAt}
                onInput={(e) => patch({ scheduleAt: e.currentTarget.value })}
              />
            </label>
            <button type="button" class="btn btn-primary btn-small" disabled={busy} onClick={() => send(true).catch(() => {})}>
              {t('compose.schedConfirm')}
            </button>
            <button type="button" class="btn btn-small" onClick={() => setShowSchedule(false)}>
              {t('rules.cancel')}
            </button>
          </div>
        )}

        {problem && (
          <p class="compose-problem" role="alert">
            {problem}
          </p>
        )}

        {receipt && (
          <div class="compose-receipt">
            <span class={`state-chip state-${receipt.state}`}>{t(`state.${receipt.state}` as 'state.sent')}</span>
            <span class="compose-receipt-id">#{receipt.outboxId}</span>
            <span class="compose-receipt-detail" title={receipt.detail}>
              {receipt.detail}
            </span>
            {retryable && (
              <button type="button" class="btn btn-small" onClick={() => actions().retryOutbox(form.accountId).catch(() => {})}>
                ↻ {t('nav.refresh')}
              </button>
            )}
          </div>
        )}

        <div class="compose-footer">
          {!showSchedule && (
            <button type="button" class="btn btn-primary" disabled={busy} onClick={() => sendRef.current(false).catch(() => {})}>
              {busy ? '…' : `➤ ${t('compose.sendNow')}`}
            </button>
          )}
          <button type="button" class="btn" onClick={() => setShowSchedule(!showSchedule)}>
            ⏰ {t('compose.schedToggle')}
          </button>
          <button type="button" class="btn" onClick={saveDraft}>
            💾 {t('compose.saveDraft')}
          </button>
          <label class="compose-check compose-encrypt" title={t('compose.encryptTip')}>
            <input type="checkbox" checked={form.encrypt} onChange={(e) => patch({ encrypt: e.currentTarget.checked })} />
            🔒 {t('compose.encrypt')}
          </label>
          <span class="compose-hint">
            <kbd>Ctrl+Enter</kbd> {t('compose.sendNowShort')} · <kbd>Ctrl+S</kbd> {t('compose.saveDraft')} · <kbd>Esc</kbd>{' '}
            {t('compose.close')}
          </span>
        </div>
      </div>
    </div>
  );
}
