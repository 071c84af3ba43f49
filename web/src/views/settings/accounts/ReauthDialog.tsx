// A new password or app password for one account; the back end checks it
// against the server before it replaces the stored one.

import { useState } from 'preact/hooks';
import { Modal } from '../../../components/Dialog';
import { api } from '../../../lib/api';
import { techText } from '../../../lib/errors';
import { useT } from '../../../lib/i18n/context';
import { actions } from '../../../lib/store';
import type { AccountDto } from '../../../lib/types';

export function ReauthDialog({ account, onClose }: { account: AccountDto; onClose: () => void }) {
  const t = useT();
  const [secret, setSecret] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async () => {
    if (busy || secret === '') return;
    setBusy(true);
    setError('');
    try {
      await api.updateAccountSecret(account.id, secret);
      setSecret('');
      onClose();
      actions().showToast('settings.reauthOk');
    } catch (e) {
      setError(techText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={t('settings.reauthTitle')} onCancel={onClose}>
      <h3 class="dialog-title">{t('settings.reauthTitle')}</h3>
      <p class="muted">{account.email}</p>
      <label class="field-block">
        <span class="row-label">{t('settings.reauthPassword')}</span>
        <input
          class="input dialog-input"
          type="password"
          autoComplete="new-password"
          value={secret}
          data-autofocus
          onInput={(e) => setSecret(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void submit();
          }}
        />
      </label>
      {error !== '' && <p class="danger-text reauth-error">{error}</p>}
      <div class="dialog-buttons">
        <button type="button" class="btn" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" class="btn btn-primary" disabled={busy || secret === ''} onClick={() => void submit()}>
          {busy ? t('settings.reauthTesting') : t('settings.reauthOkBtn')}
        </button>
      </div>
    </Modal>
  );
}
