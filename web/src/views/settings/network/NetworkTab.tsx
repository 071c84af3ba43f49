// The network tab: the proxy for mail connections and the update check,
// saved and tested here.

import { useEffect, useState } from 'preact/hooks';
import { api } from '../../../lib/api';
import { techText } from '../../../lib/errors';
import { useT } from '../../../lib/i18n/context';
import { Card, Row } from '../parts/Card';
import { Choice } from '../parts/Choice';
import {
  emptyProxyForm,
  formFromStored,
  formProblem,
  setArgs,
  statusFromText,
  testOutcome,
  type ProxyForm,
  type ProxyKind,
  type ProxyMode,
  type ProxyStatus,
} from './proxy-form';

export const SAVED_NOTE_MS = 2_500;

const asMode = (v: string | undefined): ProxyMode | null =>
  v === 'none' || v === 'system' || v === 'custom' ? v : null;

type TestState = { state: 'idle' | 'testing' } | { state: 'ok' | 'fail'; text: string };

export function NetworkTab() {
  const t = useT();
  const [form, setForm] = useState<ProxyForm>(emptyProxyForm);
  const [status, setStatus] = useState<ProxyStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState('');
  const [test, setTest] = useState<TestState>({ state: 'idle' });
  const edit = (p: Partial<ProxyForm>) => setForm((f) => ({ ...f, ...p }));

  const refreshStatus = () =>
    api
      .proxyStatus()
      .then((text) => setStatus(statusFromText(text)))
      .catch(() => setStatus(null));

  useEffect(() => {
    api
      .proxyConfigGet()
      .then((text) => setForm(formFromStored(text)))
      .catch(() => {})
      .finally(() => void refreshStatus());
  }, []);

  useEffect(() => {
    if (!saved) return undefined;
    const timer = setTimeout(() => setSaved(false), SAVED_NOTE_MS);
    return () => clearTimeout(timer);
  }, [saved]);

  const problem = formProblem(form);
  const save = async () => {
    setError('');
    if (problem === 'host') return setError(t('network.proxyErrHost'));
    if (problem === 'port') return setError(t('network.proxyErrPort'));
    setBusy(true);
    try {
      const a = setArgs(form);
      await api.proxyConfigSet(a.mode, a.kind, a.host, a.port, a.username, a.password);
      setSaved(true);
      void refreshStatus();
    } catch (e) {
      setError(techText(e));
    } finally {
      setBusy(false);
    }
  };

  const runTest = async () => {
    setTest({ state: 'testing' });
    try {
      const outcome = testOutcome(await api.proxyConfigTest());
      setTest({ state: outcome.ok ? 'ok' : 'fail', text: outcome.text });
    } catch (e) {
      setTest({ state: 'fail', text: techText(e) });
    }
  };

  const kindLabel = (k: ProxyKind) => (k === 'http' ? t('network.kindHttp') : t('network.kindSocks5'));
  // The line names the proxy in force: the mode the back end reports, not the
  // one chosen in the form and not saved yet.
  const inForce = asMode(status?.mode) ?? form.mode;
  const current = (() => {
    if (status?.fault) return t('network.proxyStopped');
    if (inForce === 'none') return t('network.proxyNone');
    if (inForce === 'system') return status?.resolved || t('network.proxySystemNone');
    return status?.resolved || `${kindLabel(form.kind)} ${form.host}:${form.port}`;
  })();
  const modes: { value: ProxyMode; label: string }[] = [
    { value: 'none', label: t('network.proxyNone') },
    { value: 'system', label: t('network.proxySystem') },
    { value: 'custom', label: t('network.proxyCustom') },
  ];
  const kinds: { value: ProxyKind; label: string }[] = [
    { value: 'socks5', label: t('network.kindSocks5') },
    { value: 'http', label: t('network.kindHttp') },
  ];

  return (
    <Card title={t('settings.tabNetwork')}>
      <Row label={t('network.proxy')}>
        <Choice label={t('network.proxy')} options={modes} value={form.mode} disabled={busy} onChoose={(mode) => edit({ mode })} />
      </Row>
      {form.mode === 'custom' && (
        <>
          <Row label={t('network.proxyKind')}>
            <Choice label={t('network.proxyKind')} options={kinds} value={form.kind} disabled={busy} onChoose={(kind) => edit({ kind })} />
          </Row>
          <div class="form-grid">
            <label class="field-block">
              <span class="row-label">{t('network.proxyAddr')}</span>
              <input
                class="input"
                value={form.host}
                placeholder={t('network.proxyAddrHint')}
                disabled={busy}
                onInput={(e) => edit({ host: e.currentTarget.value })}
              />
            </label>
            <label class="field-block">
              <span class="row-label">{t('network.proxyPort')}</span>
              <input
                class="input"
                inputMode="numeric"
                value={form.port}
                disabled={busy}
                onInput={(e) => edit({ port: e.currentTarget.value })}
              />
            </label>
            <label class="field-block">
              <span class="row-label">{t('network.proxyUser')}</span>
              <input
                class="input"
                value={form.username}
                autoComplete="off"
                disabled={busy}
                onInput={(e) => edit({ username: e.currentTarget.value })}
              />
            </label>
            <label class="field-block">
              <span class="row-label">{t('network.proxyPass')}</span>
              <input
                class="input"
                type="password"
                value={form.password}
                autoComplete="new-password"
                disabled={busy}
                onInput={(e) => edit({ password: e.currentTarget.value })}
              />
            </label>
          </div>
        </>
      )}
      <div class="settings-row">
        <button type="button" class="btn btn-primary" disabled={busy || problem !== null} onClick={() => void save()}>
          {t('network.proxyApply')}
        </button>
        <button type="button" class="btn" disabled={busy || test.state === 'testing'} onClick={() => void runTest()}>
          {test.state === 'testing' ? t('network.proxyTesting') : t('network.proxyTest')}
        </button>
        {saved && <span class="ok-text">{t('network.proxyApplied')}</span>}
        {error !== '' && <span class="danger-text">{error}</span>}
      </div>
      {status?.fault && (
        <p class="danger-text" role="alert">
          {status.fault}
        </p>
      )}
      <p class="proxy-current">
        {t('network.proxyCurrent', { v: current })}
        {inForce === 'system' && !status?.fault && status?.systemRaw ? ` · ${t('network.proxySystemRaw', { v: status.systemRaw })}` : ''}
      </p>
      {(test.state === 'ok' || test.state === 'fail') && (
        <p class={test.state === 'ok' ? 'ok-text' : 'danger-text'}>
          {test.state === 'ok' ? '✔ ' : '✘ '}
          {test.text}
        </p>
      )}
      <p class="card-note">{t('network.proxyNote')}</p>
    </Card>
  );
}
