// The reader pane: the message opened from the thread list, with its header,
// the body in a script-free frame (plain, or sanitised HTML after consent),
// remote images on request or for allowed sender domains, links through a
// confirmation, the OpenPGP state and the attachments.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api } from '../../lib/api';
import { onExternalNavBlocked } from '../../lib/events';
import { useT } from '../../lib/i18n/context';
import { senderDomain } from '../../lib/mail-text';
import { actions, shallow, useApp } from '../../lib/store';
import type { MessageLinkDto, MessageViewDto } from '../../lib/types';
import { Attachments } from './Attachments';
import { countImages, hasBlockedImages, htmlFrameDocument, isWebUrl, preparePlainPage, rewriteImages, shownPart } from './frame';
import { MessageFrame } from './MessageFrame';
import { MessageHeader } from './MessageHeader';
import { HtmlConsentDialog, LinkDialog } from './ReaderDialogs';
import './reader.css';

export const RISK_LINK_TEXT = 0x100;

const SIGNATURES = {
  verified: { key: 'pgp.sig.valid', cls: 'sig-valid' },
  invalid: { key: 'pgp.sig.invalid', cls: 'sig-invalid' },
  unverified: { key: 'pgp.sig.unknown', cls: '' },
  unsigned: { key: 'pgp.sig.missing', cls: '' },
} as const;

export function ReaderPane() {
  const t = useT();
  const { message, loading } = useApp((s) => ({ message: s.message, loading: s.messageLoading }), shallow);
  const record = message?.record;
  const readable = message !== null && typeof record === 'object' && record !== null;
  // While the next message loads, the one before stays in the page, hidden,
  // so that its frame is there to show the next one.
  return (
    <>
      {loading && (
        <section class="reader-pane-body empty-state" aria-label="reader" aria-busy="true">
          <span class="spinner spinner-lg" />
        </section>
      )}
      {!loading && !readable && (
        <section class="reader-pane-body empty-state" aria-label="reader">
          <p class="empty-state-title">{t('reader.empty')}</p>
          <p>{t('reader.emptyHint')}</p>
          <p class="keycaps">
            <kbd>J</kbd> / <kbd>K</kbd> <kbd>Enter</kbd> <kbd>R</kbd> <kbd>Esc</kbd>
          </p>
        </section>
      )}
      {readable && <MessageView view={message} hidden={loading} />}
    </>
  );
}

// A piece of the view's state that starts afresh each time another message
// is shown. The view itself stays from one message to the next, so that the
// message frame does: a new frame cost the browser 25-100 ms of the next
// message's first screen, writing into the one there 1-6 ms. A value set
// while an earlier message was shown (images that arrive late) is not seen
// later, not even when that message is shown again.
function useMessageState<T>(visit: number, initial: T): [T, (value: T) => void] {
  const [held, setHeld] = useState<{ visit: number; value: T }>({ visit, value: initial });
  return [held.visit === visit ? held.value : initial, (value) => setHeld({ visit, value })];
}

// One message at a time.
function MessageView({ view, hidden }: { view: MessageViewDto; hidden: boolean }) {
  const t = useT();
  const record = view.record;
  const id = record.id;
  const s = useApp(
    (st) => ({
      rawView: st.rawView,
      plainTextRead: st.plainTextRead,
      htmlAllowed: st.htmlAllowedByMsg[id] === true,
      imgDomains: st.imgDomains,
      theme: st.theme,
    }),
    shallow,
  );
  const safeHtml = typeof view.safeHtml === 'string' && view.safeHtml !== '' ? view.safeHtml : null;
  const links: MessageLinkDto[] = Array.isArray(view.links) ? view.links : [];
  const risky = (Number(record.riskFlags) & RISK_LINK_TEXT) !== 0 || links.some((l) => l.risky === true);
  const domain = senderDomain(record.fromText);
  const domainAllowed = actions().senderDomainAllowed(domain);
  const { pixels } = useMemo(() => countImages(safeHtml), [safeHtml]);

  // Counts the messages shown; the same one loaded again is the same visit.
  const shown = useRef({ id, visit: 0 });
  if (shown.current.id !== id) shown.current = { id, visit: shown.current.visit + 1 };
  const visit = shown.current.visit;
  const [link, setLink] = useMessageState<MessageLinkDto | null>(visit, null);
  const [consent, setConsent] = useMessageState(visit, false);
  const [linksOpen, setLinksOpen] = useMessageState(visit, false);
  const [fetchedBody, setFetchedBody] = useMessageState<string | null>(visit, null);
  const [fetching, setFetching] = useMessageState(visit, false);
  const [noImages, setNoImages] = useMessageState(visit, false);
  // Held-back images of the body shown: the banner goes once they are in.
  const blocked = hasBlockedImages(fetchedBody ?? safeHtml);

  // Every message is read from its top.
  const scroller = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [visit]);

  const htmlMayShow = safeHtml !== null && !s.plainTextRead;
  const htmlView = s.htmlAllowed && htmlMayShow;

  const showImages = async () => {
    if (!hasBlockedImages(safeHtml)) {
      setNoImages(true);
      return;
    }
    setFetching(true);
    const body = await rewriteImages(safeHtml!, async (url) => {
      try {
        const answer = (await api.fetchRemoteImage(url, record.accountId)) as { hash?: unknown } | null;
        return typeof answer?.hash === 'string' ? answer.hash : null;
      } catch {
        return null;
      }
    });
    setFetching(false);
    setFetchedBody(body);
  };

  // Images of an allowed sender domain load by themselves.
  useEffect(() => {
    if (blocked && domainAllowed) void showImages();
  }, [id, domainAllowed]);

  // A navigation the window refused is offered as a link.
  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    onExternalNavBlocked((url) => {
      if (isWebUrl(url)) setLink({ url, text: '', risky: false });
    })
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const { doc, cut } = useMemo(() => {
    const body = shownPart(htmlView ? (fetchedBody ?? safeHtml!) : String(view.plainHtml ?? ''));
    const doc = htmlView ? htmlFrameDocument(body.text, s.theme) : preparePlainPage(body.text, s.theme);
    return { doc, cut: body.cut };
  }, [htmlView, fetchedBody, safeHtml, view.plainHtml, s.theme]);
  const raw = useMemo(() => shownPart(String(record.bodyText ?? '')), [record.bodyText]);

  const signature = record.pgpSignatureState ? SIGNATURES[record.pgpSignatureState] : undefined;
  const badge = signature && (
    <div class={`sig-badge ${signature.cls}`}>
      ⚑ {t(signature.key)}
      {record.isEncrypted && ` · 🔐 ${t('pgp.encryptedBadge')}`}
    </div>
  );

  return (
    <section ref={scroller} class="reader-pane-body reader-scroll" aria-label="reader" hidden={hidden}>
      <MessageHeader key={visit} view={view} pixels={pixels} />
      <div class="reader-banner">
        {blocked && (
          <div class="banner-row">
            <span>🔒 {t('reader.imagesBlocked')}</span>
            <button type="button" class="btn btn-small" disabled={fetching} onClick={() => void showImages()}>
              {fetching && <span class="spinner" />} {t('reader.showImages')}
            </button>
            {domain !== '' && !domainAllowed && (
              <button
                type="button"
                class="btn btn-small"
                onClick={async () => {
                  await actions().allowSenderDomain(domain);
                  await showImages();
                }}
              >
                {t('reader.imgWhitelist')}
              </button>
            )}
            {domainAllowed && <span class="banner-note">· {t('reader.imgAutoOn')}</span>}
          </div>
        )}
        {!blocked && domainAllowed && htmlView && hasBlockedImages(safeHtml) && (
          <div class="banner-row banner-note">· {t('reader.imgAutoOn')}</div>
        )}
        {noImages && <div class="banner-row banner-note">{t('reader.imagesNone')}</div>}
        {htmlMayShow && (
          <div class="banner-row">
            {htmlView ? (
              <>
                <span>🛡 {t('reader.htmlOnNote')}</span>
                <button type="button" class="btn btn-small" onClick={() => actions().disallowHtml(id)}>
                  {t('reader.backToPlain')}
                </button>
              </>
            ) : (
              <>
                <span>{t('reader.htmlOffer')}</span>
                <button type="button" class="btn btn-small" onClick={() => setConsent(true)}>
                  {t('reader.showHtml')}
                </button>
              </>
            )}
          </div>
        )}
      </div>

      <div class="reader-body">
        {s.rawView ? (
          <>
            <pre class="raw-body">{raw.text}</pre>
            {raw.cut && <p class="body-cut">{t('reader.bodyCut')}</p>}
          </>
        ) : record.pgpLocked ? (
          <>
            <div class="pgp-locked">
              <div class="pgp-locked-icon">🔐</div>
              <h4>{t('pgp.lockedTitle')}</h4>
              <p>{t('pgp.lockedBody')}</p>
              <button type="button" class="btn btn-primary" onClick={() => actions().setView('settings')}>
                {t('pgp.lockedGoSettings')}
              </button>
            </div>
            {badge}
          </>
        ) : (
          <>
            {badge}
            <MessageFrame doc={doc} />
            {cut && <p class="body-cut">{t('reader.bodyCut')}</p>}
            {links.length > 0 && (
              <div class="links-block">
                <button type="button" class="link-btn" aria-expanded={linksOpen} onClick={() => setLinksOpen(!linksOpen)}>
                  {linksOpen ? '▾' : '▸'} {t('reader.linkCount', { n: links.length })}
                  {risky && ' ⚠'}
                </button>
                {linksOpen && (
                  <>
                    <ul class="links-list">
                      {links.map((l, i) => (
                        <li key={i} class={l.risky ? 'risky' : ''}>
                          {l.risky && '⚠ '}
                          {l.text ? `${l.text} → ` : ''}
                          <span class="link-url-inline">{l.url}</span>
                          <button type="button" class="btn btn-small" onClick={() => setLink(l)}>
                            {t('reader.open')}
                          </button>
                        </li>
                      ))}
                    </ul>
                    <p class="links-note">{t('reader.linksFooterNote')}</p>
                  </>
                )}
              </div>
            )}
          </>
        )}
      </div>

      <Attachments key={visit} record={record} />

      {consent && (
        <HtmlConsentDialog
          onClose={() => setConsent(false)}
          onConfirm={() => {
            actions().allowHtml(id);
            setConsent(false);
          }}
        />
      )}
      {link && (
        <LinkDialog
          link={link}
          risky={link.risky || risky}
          onClose={() => setLink(null)}
          onOpen={(url) => {
            api.openExternal(url).catch((e) => actions().showError(e));
            setLink(null);
          }}
        />
      )}
    </section>
  );
}
