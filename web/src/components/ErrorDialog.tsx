// The one dialog for errors of user actions: the user text, and the
// technical text behind a toggle that closes again for every new error.

import { useEffect, useState } from 'preact/hooks';
import { useT } from '../lib/i18n/context';
import { actions, useApp } from '../lib/store';
import { Modal } from './Dialog';

export function ErrorDialog() {
  const t = useT();
  const err = useApp((s) => s.err);
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [err]);
  if (!err) return null;
  const close = () => actions().clearError();
  return (
    <Modal title={t('err.title')} onCancel={close} role="alertdialog" size="form" class="error-dialog">
      <div class="dialog-head">
        <h3 class="dialog-title">{t('err.title')}</h3>
        <button type="button" class="icon-btn" aria-label={t('err.close')} onClick={close}>
          ✕
        </button>
      </div>
      <p class="dialog-body error-user">{err.user}</p>
      <button type="button" class="link-btn error-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? '▾ ' : '▸ '}
        {t('err.techDetail')}
      </button>
      {open && <pre class="error-tech">{err.tech}</pre>}
      <div class="dialog-buttons">
        <button type="button" class="btn btn-primary" data-autofocus onClick={close}>
          {t('err.close')}
        </button>
      </div>
    </Modal>
  );
}
