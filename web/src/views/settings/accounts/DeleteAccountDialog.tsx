// Removing an account: by default it is disabled and its mail kept on this
// device; the user may choose to remove the stored mail as well.

import { useState } from 'preact/hooks';
import { Modal } from '../../../components/Dialog';
import { api } from '../../../lib/api';
import { useT } from '../../../lib/i18n/context';
import { actions } from '../../../lib/store';
import type { AccountDto } from '../../../lib/types';

export function DeleteAccountDialog({ account, onClose }: { account: AccountDto; onClose: () => void }) {
  const t = useT();
  const [purge, setPurge] = useState(false);
  const [busy, setBusy] = useState(false);

  const confirm = async () => {
    setBusy(true);
    const a = actions();
    try {
      await api.deleteAccount(account.id, purge);
      onClose();
      a.showToast('settings.deleteOk');
      await a.refreshAccounts();
      await a.loadThreads(true);
    } catch (e) {
      onClose();
      a.showError(e);
    }
  };

  return (
    <Modal title={t('settings.deleteTitle')} onCancel={onClose}>
      <h3 class="dialog-title">{t('settings.deleteTitle')}</h3>
      <p class="dialog-body">
        <strong>{account.displayName || account.email}</strong> · {account.email}
      </p>
      <p class="dialog-body">{t('settings.deleteBody')}</p>
      <label class="check-row">
        <input type="checkbox" checked={purge} onChange={(e) => setPurge(e.currentTarget.checked)} />
        <span>{t('settings.deletePurge')}</span>
      </label>
      <div class="dialog-buttons">
        <button type="button" class="btn" data-autofocus onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" class="btn btn-danger" disabled={busy} onClick={() => void confirm()}>
          {t('common.delete')}
        </button>
      </div>
    </Modal>
  );
}
