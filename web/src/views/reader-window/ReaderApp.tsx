// The reader window's application ("index.html#win=reader&mid=<id>"): one
// message, its flags and folder, its attachments, and requests to the main
// window relayed through `reader_emit`. It has no store of its own: the
// language is read once, the theme whenever a frame is built.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../../lib/api';
import { listen, onExternalNavBlocked } from '../../lib/events';
import { formatLongDate, formatSize } from '../../lib/format';
import { isLang, type Lang } from '../../lib/i18n';
import { LangProvider, useLang, useT } from '../../lib/i18n/context';
import { lineText } from '../../lib/mail-text';
import { readStored, storedTheme, writeStored } from '../../lib/storage';
import { arrayAnswer, objectAnswer } from '../../lib/store/checks';
import { FLAG_DELETED, FLAG_FLAGGED, FLAG_SEEN } from '../../lib/store/slices/threads';
import { applyTheme } from '../../lib/theme';
import type { AttachmentDto, FolderDto, Id, MessageLinkDto, MessageViewDto } from '../../lib/types';
import { currentWindow } from '../../lib/window';
import { techText } from '../../lib/errors';
import { hasBlockedImages, htmlFrameDocument, isWebUrl, preparePlainPage, rewriteImages, shownPart } from '../reader/frame';
import { MessageFrame } from '../reader/MessageFrame';
import { HtmlConsentDialog, LinkDialog } from '../reader/ReaderDialogs';
import { RISK_LINK_TEXT } from '../reader/ReaderPane';
import { midOf, READER_RECT_KEY } from './open';
import '../reader/reader.css';
import './reader-window.css';

export const SIZE_SAVE_DELAY_MS = 400;

export function ReaderApp() {
  const [lang] = useState<Lang>(() => {
    const stored = readStored('orvan.lang');
    return isLang(stored) ? stored : 'zh';
  });
  useEffect(() => applyTheme(storedTheme()), []);
  return (
    <LangProvider lang={lang}>
      <ReaderWindow />
    </LangProvider>
  );
}

interface Choice {
  id: Id;
  name: string;
}

function ReaderWindow() {
  const t = useT();
  const lang = useLang();
  const [mid, setMid] = useState<Id>(() => midOf(location.hash));
  const [view, setView] = useState<MessageViewDto | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [html, setHtml] = useState(false);
  const [consent, setConsent] = useState(false);
  const [link, setLink] = useState<MessageLinkDto | null>(null);
  const [fetchedBody, setFetchedBody] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const [choices, setChoices] = useState<Choice[]>([]);
  const [busy, setBusy] = useState(false);
  const loadSeq = useRef(0);

  const load = async (id: Id) => {
    const seq = ++loadSeq.current;
    if (id === 0) return;
    let message: MessageViewDto;
    try {
      message = objectAnswer<MessageViewDto>('get_message', await api.getMessage(id));
      objectAnswer('get_message', message.record);
    } catch (e) {
      if (seq === loadSeq.current) setError(techText(e));
      return;
    }
    if (seq !== loadSeq.current) return;
    setView(message);
    setHtml(false);
    setFetchedBody(null);
    setError(null);
    try {
      const folders = arrayAnswer<FolderDto>('list_folders', await api.listFolders(message.record.accountId));
      if (seq === loadSeq.current) setChoices(folders.map((f) => ({ id: f.id, name: f.displayName || f.remoteName })));
    } catch {
      if (seq === loadSeq.current) setChoices([]);
    }
  };

  useEffect(() => {
    void load(mid);
  }, [mid]);

  // Events for this window: another message to show, a refused navigation.
  useEffect(() => {
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then((stop) => (live ? stops.push(stop) : stop())).catch(() => {});
    keep(
      listen('reader-win-load', (payload) => {
        const id = Number(payload);
        if (Number.isInteger(id) && id > 0) setMid(id);
      }),
    );
    keep(
      onExternalNavBlocked((url) => {
        if (isWebUrl(url)) setLink({ url, text: '', risky: false });
      }),
    );
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, []);

  // The window's size is remembered 400 ms after the last resize.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        writeStored(READER_RECT_KEY, JSON.stringify({ w: Math.round(innerWidth), h: Math.round(innerHeight) }));
      }, SIZE_SAVE_DELAY_MS);
    };
    window.addEventListener('resize', onResize);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('resize', onResize);
    };
  }, []);

  const record = view?.record ?? null;
  const flags = Number(record?.flags) || 0;
  const safeHtml = typeof view?.safeHtml === 'string' && view.safeHtml !== '' ? view.safeHtml : null;

  const change = async (work: () => Promise<unknown>) => {
    if (!record) return;
    setBusy(true);
    try {
      await work();
      await api.readerEmit('orvan-reader-changed', record.id);
      await load(record.id);
    } catch (e) {
      setError(techText(e));
    } finally {
      setBusy(false);
    }
  };
  const setFlags = (next: number) => change(() => api.setMessageFlags(record!.id, next));
  const compose = (mode: 'reply' | 'forward') => {
    if (record) api.readerEmit('reader-win-compose', { mode, mid: record.id }).catch((e) => setError(techText(e)));
  };

  const showImages = async () => {
    if (!safeHtml) return;
    setFetching(true);
    const body = await rewriteImages(safeHtml, async (url) => {
      const answer = (await api.fetchRemoteImage(url, record?.accountId)) as { hash?: unknown } | null;
      return typeof answer?.hash === 'string' ? answer.hash : null;
    });
    setFetching(false);
    setFetchedBody(body);
  };

  // The theme is read again whenever a frame document is built.
  const { doc, cut } = useMemo(() => {
    if (!view) return { doc: '', cut: false };
    const theme = storedTheme();
    const htmlOn = html && !!safeHtml;
    const body = shownPart(htmlOn ? (fetchedBody ?? safeHtml) : String(view.plainHtml ?? ''));
    return { doc: htmlOn ? htmlFrameDocument(body.text, theme) : preparePlainPage(body.text, theme), cut: body.cut };
  }, [view, html, fetchedBody]);

  const attachments: AttachmentDto[] = Array.isArray(record?.attachments) ? record.attachments : [];
  const saveAttachment = async (a: AttachmentDto) => {
    if (!record) return;
    try {
      const path = await api.attachmentSavePath(a.filename || 'attachment');
      if (typeof path !== 'string' || path === '') return;
      await api.downloadAttachment(record.id, a.id, path);
    } catch (e) {
      setError(techText(e));
    }
  };

  const none = !record;
  return (
    <div class="reader-app">
      <div class="rw-bar">
        <button type="button" class="btn btn-small" onClick={() => currentWindow.close().catch(() => {})}>
          ✕ {t('err.close')}
        </button>
        <button type="button" class="btn btn-small" disabled={none} onClick={() => compose('reply')}>
          ↩ {t('reader.reply')}
        </button>
        <button type="button" class="btn btn-small" disabled={none} onClick={() => compose('forward')}>
          ➦ {t('reader.forward')}
        </button>
        <button type="button" class="btn btn-small" disabled={none || busy} onClick={() => void setFlags(flags ^ FLAG_SEEN)}>
          {flags & FLAG_SEEN ? `🚫 ${t('mark.unread')}` : `👁 ${t('mark.read')}`}
        </button>
        <button type="button" class="btn btn-small" disabled={none || busy} onClick={() => void setFlags(flags ^ FLAG_FLAGGED)}>
          <span class={flags & FLAG_FLAGGED ? 'star-gold' : ''}>★</span>{' '}
          {flags & FLAG_FLAGGED ? t('mark.unstar') : t('mark.star')}
        </button>
        <button type="button" class="btn btn-small" disabled={none || busy} onClick={() => void setFlags(flags | FLAG_DELETED)}>
          🗑 {t('ctx.delete')}
        </button>
        <select
          class="input rw-move"
          disabled={none || busy}
          value=""
          onChange={(e) => {
            const target = Number(e.currentTarget.value);
            e.currentTarget.value = '';
            if (target > 0 && record) void change(() => api.moveMessage(record.id, target));
          }}
        >
          <option value="">📁 {t('mark.moveToFolder')}</option>
          {choices.map((c) => (
            <option key={c.id} value={String(c.id)}>
              {c.name}
            </option>
          ))}
        </select>
        {record && (Number(record.riskFlags) & RISK_LINK_TEXT) !== 0 && (
          <span class="rw-risk">⚠ {t('reader.linkRiskyWarn')}</span>
        )}
      </div>
      <div class="rw-body">
        {error !== null && <p class="rw-error">⚠ {error}</p>}
        {!record && error === null && <p class="rw-empty">{t('reader.empty')}</p>}
        {record && view && (
          <>
            <h2 class="msg-subject">{lineText(record.subject, 2000) || '(无主题)'}</h2>
            <dl class="msg-meta">
              <dt>{t('reader.metaFrom')}</dt>
              <dd>{lineText(record.fromText, 1000) || '—'}</dd>
              <dt>{t('reader.metaTo')}</dt>
              <dd>{lineText(record.recipients, 4000) || '—'}</dd>
              <dt>{t('reader.metaTime')}</dt>
              <dd>{formatLongDate(record.receivedAt, lang)}</dd>
              <dt>{t('reader.metaSize')}</dt>
              <dd>{formatSize(Number(record.totalSize) || 0)}</dd>
            </dl>
            {safeHtml && !html && (
              <div class="banner-row">
                <span>{t('reader.htmlOffer')}</span>
                <button type="button" class="btn btn-small" onClick={() => setConsent(true)}>
                  {t('reader.showHtml')}
                </button>
              </div>
            )}
            {html && hasBlockedImages(fetchedBody ?? safeHtml) && (
              <div class="banner-row">
                <button type="button" class="btn btn-small" disabled={fetching} onClick={() => void showImages()}>
                  {fetching && <span class="spinner" />} {t('reader.showImages')}
                </button>
              </div>
            )}
            <div class="reader-body">
              <MessageFrame doc={doc} />
              {cut && <p class="body-cut">{t('reader.bodyCut')}</p>}
            </div>
            {attachments.length > 0 && (
              <section class="attachments">
                <div class="att-title">📎 {t('reader.attachments', { n: attachments.length })}</div>
                <ul class="att-list">
                  {attachments.map((a) => (
                    <li key={a.id} class="att-row">
                      <span class="att-icon">📄</span>
                      <span class="att-name">{a.filename || '(未命名附件)'}</span>
                      <span class="att-size">{formatSize(Number(a.size) || 0)}</span>
                      <button type="button" class="btn btn-small" onClick={() => void saveAttachment(a)}>
                        {t('reader.attDownload')}
                      </button>
                    </li>
                  ))}
                </ul>
              </section>
            )}
          </>
        )}
      </div>
      {consent && (
        <HtmlConsentDialog
          onClose={() => setConsent(false)}
          onConfirm={() => {
            setHtml(true);
            setConsent(false);
          }}
        />
      )}
      {link && (
        <LinkDialog
          link={link}
          risky={link.risky}
          onClose={() => setLink(null)}
          onOpen={(url) => {
            setLink(null);
            api.openExternal(url).catch((e) => setError(techText(e)));
          }}
        />
      )}
    </div>
  );
}
