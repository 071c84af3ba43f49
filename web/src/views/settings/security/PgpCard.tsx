// OpenPGP keys: a key pair for one of the user's addresses, a correspondent's
// public key, the stored public keys with export and deletion. A generated
// secret key is kept only in memory until the user has saved it to a file or
// dropped it knowingly.

import { useEffect, useState } from 'preact/hooks';
import { api } from '../../../lib/api';
import { techText } from '../../../lib/errors';
import type { Translate } from '../../../lib/i18n';
import { useT } from '../../../lib/i18n/context';
import { actions, shallow, useApp } from '../../../lib/store';
import type { PgpKeyDto } from '../../../lib/types';
import { Card } from '../parts/Card';
import { DeleteInPlace } from '../parts/DeleteInPlace';
import {
  formatFingerprint,
  MIN_PASSPHRASE,
  normalAddress,
  PGP_ERROR_LIMIT,
  publicKeyFileName,
} from './pgp-format';
import { PendingSecretKeyBox } from './PendingSecretKeyBox';
import { saveSecretKey } from './secret-key';
import { saveTextFile } from './save-text-file';

const ARMOR_PLACEHOLDER = '-----BEGIN PGP PUBLIC KEY BLOCK-----';

// How a stored key came, from its row: made here, taken from an Autocrypt
// header, or imported by hand.
function originText(key: PgpKeyDto, t: Translate): string {
  const origin = key.origin ?? key.source;
  if (origin === 'generated') return t('pgp.sourceGenerated');
  return origin === 'autocrypt' ? 'Autocrypt' : t('pgp.sourceManual');
}

function useMineFingerprint(keys: PgpKeyDto[]): [string | null, (fp: string | null) => void] {
  const accounts = useApp((s) => s.accounts, shallow);
  const selected = useApp((s) => s.selectedAccountId);
  const [mine, setMine] = useState<string | null>(null);
  useEffect(() => {
    const account = accounts.find((a) => a.id === selected) ?? accounts[0];
    const address = account?.email.toLowerCase();
    setMine(keys.find((k) => k.email === address)?.fingerprint ?? null);
  }, [keys, accounts, selected]);
  return [mine, setMine];
}

export function PgpCard() {
  const t = useT();
  const keys = useApp((s) => s.pgpKeys, shallow);
  const [mine, setMine] = useMineFingerprint(keys);
  const [genEmail, setGenEmail] = useState(() => {
    const s = actions();
    return (s.accounts.find((a) => a.id === s.selectedAccountId) ?? s.accounts[0])?.email ?? '';
  });
  const [genName, setGenName] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [impEmail, setImpEmail] = useState('');
  const [armored, setArmored] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [asking, setAsking] = useState<string | null>(null);

  useEffect(() => {
    void actions().loadPgpKeys();
  }, []);

  const generate = async () => {
    setError('');
    const email = normalAddress(genEmail);
    if (!email.includes('@')) return setError(t('pgp.needEmail'));
    if (passphrase.length < MIN_PASSPHRASE) return setError(t('pgp.needPass'));
    setBusy(true);
    const a = actions();
    try {
      const pair = await api.pgpGenerateKeypair(email, genName.trim(), passphrase);
      await api.pgpImportPublicKey(email, pair.publicArmored, 'manual');
      setMine(pair.fingerprint);
      void a.loadPgpKeys();
      a.showToast('pgp.generatedToast');
      // Held before the dialog opens: a cancelled or failed save keeps it.
      a.holdSecretKey({ email, armored: pair.secretArmored });
      setPassphrase('');
      await saveSecretKey();
    } catch (e) {
      setError(techText(e).slice(0, PGP_ERROR_LIMIT));
    } finally {
      setBusy(false);
    }
  };

  const importKey = async () => {
    setError('');
    const email = normalAddress(impEmail);
    if (!email.includes('@') || armored.trim() === '') return setError(t('pgp.needEmail'));
    try {
      await api.pgpImportPublicKey(email, armored, 'manual');
      setArmored('');
      void actions().loadPgpKeys();
      actions().showToast('pgp.importedToast');
    } catch (e) {
      setError(techText(e).slice(0, PGP_ERROR_LIMIT));
    }
  };

  const exportKey = async (key: PgpKeyDto) => {
    try {
      if (await saveTextFile(publicKeyFileName(key.email), key.keyArmored)) actions().showToast('pgp.savedToast');
    } catch (e) {
      actions().showError(e);
    }
  };

  const deleteKey = async (email: string) => {
    setAsking(null);
    try {
      await api.pgpDeleteKey(email);
    } catch (e) {
      actions().showError(e);
    }
    await actions().loadPgpKeys();
  };

  return (
    <Card title={t('pgp.title')} class="pgp-card">
      <p class="card-hint">{t('pgp.hint')}</p>
      {mine && (
        <p class="pgp-mine">
          {t('pgp.myFingerprint')}: <span class="mono">{formatFingerprint(mine)}</span>
        </p>
      )}
      <PendingSecretKeyBox />
      <div class="pgp-forms">
        <section class="pgp-form" aria-label={t('pgp.generate')}>
          <h4>{t('pgp.generate')}</h4>
          <label class="field-block">
            <span class="row-label">{t('pgp.emailLabel')}</span>
            <input class="input" value={genEmail} onInput={(e) => setGenEmail(e.currentTarget.value)} />
          </label>
          <label class="field-block">
            <span class="row-label">{t('pgp.nameLabel')}</span>
            <input class="input" value={genName} onInput={(e) => setGenName(e.currentTarget.value)} />
          </label>
          <label class="field-block">
            <span class="row-label">{t('pgp.passLabel')}</span>
            <input
              class="input"
              type="password"
              autoComplete="new-password"
              value={passphrase}
              placeholder={t('pgp.passPlaceholder')}
              onInput={(e) => setPassphrase(e.currentTarget.value)}
            />
          </label>
          <p class="card-note">{t('pgp.secretNote')}</p>
          <button type="button" class="btn btn-primary" disabled={busy} onClick={() => void generate()}>
            {busy ? '…' : t('pgp.generateBtn')}
          </button>
        </section>
        <section class="pgp-form" aria-label={t('pgp.import')}>
          <h4>{t('pgp.import')}</h4>
          <label class="field-block">
            <span class="row-label">{t('pgp.emailLabel')}</span>
            <input class="input" value={impEmail} onInput={(e) => setImpEmail(e.currentTarget.value)} />
          </label>
          <textarea
            class="input textarea mono"
            rows={4}
            value={armored}
            placeholder={ARMOR_PLACEHOLDER}
            aria-label={t('pgp.import')}
            onInput={(e) => setArmored(e.currentTarget.value)}
          />
          <button type="button" class="btn btn-primary" disabled={armored.trim() === ''} onClick={() => void importKey()}>
            {t('pgp.importBtn')}
          </button>
        </section>
      </div>
      {error !== '' && <p class="danger-text pgp-error">{error}</p>}
      <h4>{t('pgp.keysTitle')}</h4>
      {keys.length === 0 ? (
        <p class="card-note">{t('pgp.empty')}</p>
      ) : (
        <ul class="pgp-keys">
          {keys.map((key) => (
            <li key={key.email} class="pgp-key" data-email={key.email}>
              <strong>{key.email}</strong>
              <span class="mono pgp-fp" title={key.fingerprint.toUpperCase()}>
                {formatFingerprint(key.fingerprint)}
              </span>
              <span class="settings-chip pgp-origin">{originText(key, t)}</span>
              <span class="pgp-key-actions">
                <button type="button" class="btn" onClick={() => void exportKey(key)}>
                  {t('pgp.export')}
                </button>
                <DeleteInPlace
                  asking={asking === key.email}
                  onAsk={() => setAsking(key.email)}
                  onCancel={() => setAsking(null)}
                  onConfirm={() => void deleteKey(key.email)}
                />
              </span>
            </li>
          ))}
        </ul>
      )}
      <p class="card-note">⏳ {t('pgp.pendingContactLink')}</p>
    </Card>
  );
}
