// A generated secret key not saved to a file yet: the save offered again, or
// given up after a warning that the key then lives only in the mail store.

import { useState } from 'preact/hooks';
import { useT } from '../../../lib/i18n/context';
import { actions, useApp } from '../../../lib/store';
import { saveSecretKey } from './secret-key';

export function PendingSecretKeyBox() {
  const t = useT();
  const pending = useApp((s) => s.pendingSecretKey);
  const [confirming, setConfirming] = useState(false);
  if (!pending) return null;
  return (
    <div class="pending-secret" role="alert">
      <p>
        <strong>{t('pgp.secretPending', { email: pending.email })}</strong>
      </p>
      {confirming ? (
        <>
          <p class="danger-text">{t('pgp.secretDropWarning')}</p>
          <div class="settings-row">
            <button
              type="button"
              class="btn btn-danger"
              onClick={() => {
                setConfirming(false);
                actions().dropSecretKey();
              }}
            >
              {t('pgp.secretDropConfirm')}
            </button>
            <button type="button" class="btn" onClick={() => setConfirming(false)}>
              {t('rules.cancel')}
            </button>
          </div>
        </>
      ) : (
        <div class="settings-row">
          <button type="button" class="btn btn-primary" onClick={() => void saveSecretKey()}>
            {t('pgp.secretSave')}
          </button>
          <button type="button" class="btn" onClick={() => setConfirming(true)}>
            {t('pgp.secretDrop')}
          </button>
        </div>
      )}
    </div>
  );
}
