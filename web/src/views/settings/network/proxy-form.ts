// The proxy form's model: what the stored setting loads as, when the form may
// be saved, and the line that names the proxy in force.

export type ProxyMode = 'none' | 'system' | 'custom';
export type ProxyKind = 'socks5' | 'http';

export interface ProxyForm {
  mode: ProxyMode;
  kind: ProxyKind;
  host: string;
  port: string;
  username: string;
  password: string;
}

export interface ProxyStatus {
  mode: string;
  resolved: string;
  systemRaw: string | null;
  // Why the stored setting could not be read: every connection is stopped
  // until the setting is saved again.
  fault: string | null;
}

export const emptyProxyForm = (): ProxyForm => ({
  mode: 'none',
  kind: 'socks5',
  host: '',
  port: '1080',
  username: '',
  password: '',
});

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// proxy_config_get's text. The stored password never comes back, so the
// password field always starts empty. A text that does not parse throws.
export function formFromStored(text: unknown): ProxyForm {
  const doc: unknown = JSON.parse(String(text));
  const form = emptyProxyForm();
  if (!isObject(doc)) return form;
  if (doc.mode === 'system' || doc.mode === 'custom') form.mode = doc.mode;
  const custom = doc.custom;
  if (form.mode === 'custom' && isObject(custom)) {
    form.kind = custom.kind === 'http' ? 'http' : 'socks5';
    form.host = typeof custom.host === 'string' ? custom.host : '';
    form.port = typeof custom.port === 'number' || typeof custom.port === 'string' ? String(custom.port) : '1080';
    form.username = typeof custom.username === 'string' ? custom.username : '';
  }
  return form;
}

export function statusFromText(text: unknown): ProxyStatus {
  const doc: unknown = JSON.parse(String(text));
  if (!isObject(doc)) throw new Error('proxy_status');
  return {
    mode: String(doc.mode ?? ''),
    resolved: typeof doc.resolved === 'string' ? doc.resolved : '',
    systemRaw: typeof doc.systemRaw === 'string' ? doc.systemRaw : null,
    fault: typeof doc.fault === 'string' && doc.fault !== '' ? doc.fault : null,
  };
}

// One or more decimal digits with a value from 1 to 65535.
export function validPort(text: string): boolean {
  if (!/^[0-9]+$/.test(text)) return false;
  const n = Number(text);
  return n >= 1 && n <= 65535;
}

export type ProxyProblem = 'host' | 'port' | null;

export function formProblem(form: ProxyForm): ProxyProblem {
  if (form.mode !== 'custom') return null;
  if (form.host.trim() === '') return 'host';
  if (!validPort(form.port)) return 'port';
  return null;
}

export interface ProxySetArgs {
  mode: ProxyMode;
  kind: ProxyKind;
  host: string;
  port: number;
  username: string | null;
  password: string | null;
}

// Kind, host and user name go out in every mode; the port only counts for a
// custom proxy. An empty password keeps the stored one.
export function setArgs(form: ProxyForm): ProxySetArgs {
  const username = form.username.trim();
  return {
    mode: form.mode,
    kind: form.kind,
    host: form.host.trim(),
    port: form.mode === 'custom' ? Number(form.port) : 0,
    username: username === '' ? null : username,
    password: form.password === '' ? null : form.password,
  };
}

// The proxy test's answer: ok and the text to show.
export function testOutcome(text: unknown): { ok: boolean; text: string } {
  const doc: unknown = JSON.parse(String(text));
  const ok = isObject(doc) && doc.ok === true;
  const detail = isObject(doc) && typeof doc.detail === 'string' ? doc.detail : '';
  return { ok, text: detail !== '' ? detail : ok ? 'OK' : 'FAIL' };
}
