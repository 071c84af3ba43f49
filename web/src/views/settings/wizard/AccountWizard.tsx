// The account wizard: a provider preset or settings of one's own, a test of
// both servers with these unsaved settings, then the account is stored and
// its first fetch starts.

import { useState } from 'preact/hooks';
import { Modal } from '../../../components/Dialog';
import { api } from '../../../lib/api';
import type { DictKey } from '../../../lib/i18n';
import { useT } from '../../../lib/i18n/context';
import { actions, useApp } from '../../../lib/store';
import type { ConnTestResultDto } from '../../../lib/types';
import { PRESETS } from './presets';
import {
  accountConfig,
  addProblem,
  newWizardForm,
  testInput,
  testProblem,
  withPreset,
  type AuthType,
  type Security,
  type WizardForm,
  type WizardProblem,
} from './wizard-form';

const GUIDES: Partial<Record<WizardForm['preset'], DictKey>> = {
  qq: 'wizard.qqGuide',
  '163': 'wizard.163Guide',
  '126': 'wizard.163Guide',
};

export function AccountWizard() {
  const t = useT();
  const accountCount = useApp((s) => s.accounts.length);
  const [form, setForm] = useState<WizardForm>(newWizardForm);
  const [problem, setProblem] = useState<WizardProblem>(null);
  const [testing, setTesting] = useState(false);
  const [adding, setAdding] = useState(false);
  const [result, setResult] = useState<ConnTestResultDto | null>(null);
  const edit = (p: Partial<WizardForm>) => setForm((f) => ({ ...f, ...p }));
  const close = () => actions().closeWizard();

  const runTest = async () => {
    setProblem(null);
    const missing = testProblem(form);
    if (missing) return setProblem(missing);
    setTesting(true);
    try {
      setResult(await api.testConnection(testInput(form)));
    } catch (e) {
      actions().showError(e);
    } finally {
      setTesting(false);
    }
  };

  const add = async () => {
    setProblem(null);
    const missing = addProblem(form);
    if (missing) return setProblem(missing);
    setAdding(true);
    const a = actions();
    try {
      const id = await api.addAccount(accountConfig(form, accountCount), form.secret);
      a.closeWizard();
      await a.refreshAccounts();
      await a.selectAccount(id);
      void a.syncAccount(id);
    } catch (e) {
      a.showError(e);
    } finally {
      setAdding(false);
    }
  };

  const text = (key: keyof WizardForm, label: string, type = 'text', placeholder?: string) => (
    <label class="field-block">
      <span class="row-label">{label}</span>
      <input
        class="input"
        type={type}
        value={form[key]}
        placeholder={placeholder}
        aria-label={label}
        autoComplete={type === 'password' ? 'new-password' : 'off'}
        onInput={(e) => edit({ [key]: e.currentTarget.value } as Partial<WizardForm>)}
      />
    </label>
  );

  const guide = GUIDES[form.preset];
  return (
    <Modal title={t('wizard.title')} onCancel={close} size="form" class="wizard">
      <div class="dialog-head">
        <h3 class="dialog-title">{t('wizard.title')}</h3>
        <button type="button" class="icon-btn" aria-label={t('common.close')} onClick={close}>
          ✕
        </button>
      </div>
      <div class="settings-row">
        <span class="row-label">{t('wizard.preset')}</span>
        <div class="choice" role="group" aria-label={t('wizard.preset')}>
          {PRESETS.map((p) => (
            <button
              key={p.key}
              type="button"
              class={`btn choice-btn ${p.key === form.preset ? 'choice-on' : ''}`}
              aria-pressed={p.key === form.preset}
              onClick={() => {
                setForm((f) => withPreset(f, p.key));
                setResult(null);
              }}
            >
              {p.label}
            </button>
          ))}
        </div>
      </div>
      <div class="form-grid">
        {text('displayName', t('wizard.displayName'))}
        {text('email', t('wizard.email'), 'text', 'name@example.com')}
        <label class="field-block">
          <span class="row-label">{t('wizard.authType')}</span>
          <select
            class="input"
            value={form.authType}
            aria-label={t('wizard.authType')}
            onChange={(e) => edit({ authType: e.currentTarget.value as AuthType })}
          >
            <option value="app_password">{t('wizard.authAppPassword')}</option>
            <option value="password">{t('wizard.authPassword')}</option>
            <option value="oauth2" disabled>
              OAuth2（M1.5）
            </option>
          </select>
        </label>
        {text('secret', t('wizard.secret'), 'password')}
      </div>
      {guide && <p class="guide-box">💡 {t(guide)}</p>}
      <div class="form-grid">
        {text('imapHost', t('wizard.imap'))}
        {text('imapPort', 'Port')}
        {text('smtpHost', t('wizard.smtp'))}
        {text('smtpPort', 'Port')}
        <label class="field-block">
          <span class="row-label">{t('wizard.security')}</span>
          <select
            class="input"
            value={form.security}
            aria-label={t('wizard.security')}
            onChange={(e) => edit({ security: e.currentTarget.value as Security })}
          >
            <option value="tls">{t('wizard.secTls')}</option>
            <option value="starttls">{t('wizard.secStarttls')}</option>
            <option value="none">{t('wizard.secNone')}</option>
          </select>
        </label>
        {text('window', t('wizard.window'))}
      </div>
      <p class="card-note">{t('wizard.firstSyncNote', { n: form.window === '' ? '90' : form.window })}</p>
      {result && (
        <div class="test-results">
          <span class={`test-result ${result.imapOk ? 'good' : 'bad'}`} title={result.imapDetail}>
            {result.imapOk ? t('wizard.testImapOk') : t('wizard.testImapFail')} {result.imapDetail}
          </span>
          <span class={`test-result ${result.smtpOk ? 'good' : 'bad'}`} title={result.smtpDetail}>
            {result.smtpOk ? t('wizard.testSmtpOk') : t('wizard.testSmtpFail')} {result.smtpDetail}
          </span>
        </div>
      )}
      {problem && (
        <p class="danger-text wizard-problem">
          {problem === 'badEmail' ? t('wizard.badEmail', { v: form.email }) : t(problem === 'needLogin' ? 'wizard.needLogin' : 'wizard.needFields')}
        </p>
      )}
      <div class="dialog-buttons wizard-buttons">
        <span class="wizard-cred-note">{t('wizard.credNote')}</span>
        <button type="button" class="btn" disabled={testing} onClick={() => void runTest()}>
          🔌 {testing ? t('wizard.testing') : t('wizard.testConn')}
        </button>
        <button type="button" class="btn btn-primary" disabled={adding} onClick={() => void add()}>
          ✚ {adding ? t('wizard.adding') : t('wizard.add')}
        </button>
      </div>
    </Modal>
  );
}
