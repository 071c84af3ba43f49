// The dialogs the reader pane and the reader window share: the check before
// a link opens in the browser, and the consent before HTML is shown.

import { Modal } from '../../components/Dialog';
import { useT } from '../../lib/i18n/context';
import type { MessageLinkDto } from '../../lib/types';

interface LinkProps {
  link: MessageLinkDto;
  // The warning shows when the link, or (in the pane) the message, is risky.
  risky: boolean;
  onOpen: (url: string) => void;
  onClose: () => void;
}

export function LinkDialog({ link, risky, onOpen, onClose }: LinkProps) {
  const t = useT();
  return (
    <Modal title={t('reader.linkConfirmTitle')} onCancel={onClose} class="link-dialog">
      <h3 class="dialog-title">{t('reader.linkConfirmTitle')}</h3>
      {risky && <p class="link-risky">⚠ {t('reader.linkRiskyWarn')}</p>}
      <p class="link-label">{t('reader.linkRealUrl')}</p>
      <p class="link-url" title={link.url}>
        {link.url}
      </p>
      {link.text !== '' && <p class="link-text">{link.text}</p>}
      <div class="dialog-buttons">
        <button type="button" class="btn" data-autofocus onClick={onClose}>
          {t('reader.linkCancel')}
        </button>
        <button
          type="button"
          class="btn"
          onClick={() => {
            navigator.clipboard?.writeText(link.url).catch(() => {});
            onClose();
          }}
        >
          {t('reader.linkCopy')}
        </button>
        <button type="button" class="btn btn-primary" onClick={() => onOpen(link.url)}>
          {t('reader.linkOpen')}
        </button>
      </div>
    </Modal>
  );
}

export function HtmlConsentDialog({ onConfirm, onClose }: { onConfirm: () => void; onClose: () => void }) {
  const t = useT();
  return (
    <Modal title={t('reader.htmlWarnTitle')} onCancel={onClose}>
      <h3 class="dialog-title">{t('reader.htmlWarnTitle')}</h3>
      <p class="dialog-body">{t('reader.htmlWarnBody')}</p>
      <div class="dialog-buttons">
        <button type="button" class="btn" data-autofocus onClick={onClose}>
          {t('reader.htmlKeepPlain')}
        </button>
        <button type="button" class="btn btn-primary" onClick={onConfirm}>
          {t('reader.htmlConfirm')}
        </button>
      </div>
    </Modal>
  );
}
