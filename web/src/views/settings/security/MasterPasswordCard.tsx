// How the store's keys and the account secrets are protected: set, change or
// remove a master password (the commands record the mode of the next start
// themselves), or switch to the in-memory store and back. The two switches
// change nothing now: they record the mode of the next start in the settings
// file, the only change of the mode the back end takes from a page.

import { useEffect, useState } from 'preact/hooks';
import { api } from '../../../lib/api';
import { techText } from '../../../lib/errors';
import type { DictKey } from '../../../lib/i18n';
import { useT } from '../../../lib/i18n/context';
import { actions, useApp } from '../../../lib/store';
import { Card } from '../parts/Card';
import { MODE_KEYS } from './keystore-modes';

export const ERROR_LIMIT = 160;

interface Fields {
  setNew: string;
  setConfirm: string;
  changeOld: string;
  changeNew: string;
  changeConfirm: string;
  backOld: string;
}

const noFields = (): Fields => ({ setNew: '', setConfirm: '', changeOld: '', changeNew: '', changeConfirm: '', backOld: '' });

export function MasterPasswordCard() {
  const t = useT();
  const mode = useApp((s) => s.masterMode);
  const [f, setF] = useState<Fields>(noFields);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // The switch to the in-memory store takes two clicks; leaving the page
  // between them disarms it.
  const [armed, setArmed] = useState(false);
  const edit = (p: Partial<Fields>) => setF((old) => ({ ...old, ...p }));

  const switchNextStart = async (credMode: 'ephemeral' | 'dpapi') => {
    if (await actions().saveUiPatch({ credMode })) actions().showToast('master.restartNeeded');
  };

  useEffect(() => {
    if (mode === '') void actions().refreshMasterMode();
  }, []);

  const run = async (call: () => Promise<unknown>, okToast: DictKey) => {
    setBusy(true);
    try {
      await call();
      actions().showToast(okToast);
      setError('');
      setF(noFields());
      await actions().refreshMasterMode();
    } catch (e) {
      setError(techText(e).slice(0, ERROR_LIMIT));
    } finally {
      setBusy(false);
    }
  };

  const password = (value: string, placeholder: DictKey, onInput: (v: string) => void) => (
    <input
      class="input"
      type="password"
      autoComplete="new-password"
      value={value}
      placeholder={t(placeholder)}
      aria-label={t(placeholder)}
      onInput={(e) => onInput(e.currentTarget.value)}
    />
  );

  const modeKey = MODE_KEYS[mode];
  return (
    <Card title={t('master.title')} class="master-card">
      <div class="settings-row">
        <span class="row-label">{t('master.mode')}</span>
        <span class="settings-chip mode-chip">{modeKey ? t(modeKey) : '—'}</span>
      </div>
      {mode === 'windows-dpapi' && (
        <>
          <div class="field-block">
            <span class="row-label">{t('master.setLabel')}</span>
            <div class="inline-fields">
              {password(f.setNew, 'master.newPw', (setNew) => edit({ setNew }))}
              {password(f.setConfirm, 'master.confirmPw', (setConfirm) => edit({ setConfirm }))}
              <button
                type="button"
                class="btn btn-primary"
                disabled={busy || f.setNew === ''}
                onClick={() => {
                  if (f.setNew !== f.setConfirm) return setError(t('master.mismatch'));
                  void run(() => api.masterPasswordSet(f.setNew), 'master.setOk');
                }}
              >
                {t('master.setBtn')}
              </button>
            </div>
          </div>
          <div class="field-block">
            <span class="row-label">{t('master.ephLabel')}</span>
            <div class="inline-fields">
              <button
                type="button"
                class={`btn${armed ? ' btn-primary' : ''}`}
                onClick={() => {
                  if (!armed) return setArmed(true);
                  setArmed(false);
                  void switchNextStart('ephemeral');
                }}
              >
                {t(armed ? 'master.ephConfirm' : 'master.ephBtn')}
              </button>
            </div>
          </div>
          <p class="card-note">{t('master.dpapiHint')}</p>
        </>
      )}
      {mode === 'portable-master-password' && (
        <>
          <div class="field-block">
            <span class="row-label">{t('master.changeLabel')}</span>
            <div class="inline-fields">
              {password(f.changeOld, 'master.oldPw', (changeOld) => edit({ changeOld }))}
              {password(f.changeNew, 'master.newPw', (changeNew) => edit({ changeNew }))}
              {password(f.changeConfirm, 'master.confirmPw', (changeConfirm) => edit({ changeConfirm }))}
              <button
                type="button"
                class="btn btn-primary"
                disabled={busy || f.changeOld === ''}
                onClick={() => {
                  if (f.changeNew !== f.changeConfirm) return setError(t('master.mismatch'));
                  void run(() => api.masterPasswordChange(f.changeOld, f.changeNew), 'master.changeOk');
                }}
              >
                {t('master.changeBtn')}
              </button>
            </div>
          </div>
          <div class="field-block">
            <span class="row-label">{t('master.backLabel')}</span>
            <div class="inline-fields">
              {password(f.backOld, 'master.oldPw', (backOld) => edit({ backOld }))}
              <button
                type="button"
                class="btn"
                disabled={busy || f.backOld === ''}
                onClick={() => void run(() => api.masterPasswordRemove(f.backOld), 'master.removeOk')}
              >
                {t('master.backBtn')}
              </button>
            </div>
          </div>
          <p class="card-note">{t('master.portableHint')}</p>
        </>
      )}
      {mode === 'ephemeral' && (
        <>
          <div class="field-block">
            <span class="row-label">{t('master.backLabel')}</span>
            <div class="inline-fields">
              <button type="button" class="btn btn-primary" onClick={() => void switchNextStart('dpapi')}>
                {t('master.backBtn')}
              </button>
            </div>
          </div>
          <p class="card-note">{t('master.ephHint')}</p>
        </>
      )}
      {error !== '' && <p class="danger-text master-error">{error}</p>}
    </Card>
  );
}
