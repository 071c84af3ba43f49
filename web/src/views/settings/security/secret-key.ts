// The generated secret key the store holds until the user has saved it.

import { actions } from '../../../lib/store';
import { secretKeyFileName } from './pgp-format';
import { saveTextFile } from './save-text-file';

// Offers the held secret key for saving; it stays held until a save succeeds.
export async function saveSecretKey(): Promise<void> {
  const a = actions();
  const key = a.pendingSecretKey;
  if (!key) return;
  try {
    if (await saveTextFile(secretKeyFileName(key.email), key.armored)) {
      a.dropSecretKey();
      a.showToast('pgp.savedToast');
    }
  } catch (e) {
    a.showError(e);
  }
}
