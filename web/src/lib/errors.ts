// Turning a failed command into what the error dialog shows: a user text
// chosen from the technical text, and the technical text itself.

export interface UserError {
  user: string;
  tech: string;
}

// The back end's words for a refused login: the protocol layer's prefix of
// an authentication failure, at the start of the text or after the prefix of
// the layer that passed it on ("协议层: 认证失败: …", a fetch's
// "a@example.org：协议层: 认证失败: …"). Inside a word it is something else:
// a proxy's "发送认证失败" is a failed write.
const AUTH_REFUSED = /(?:^|[:：]\s*)认证失败: /;

// Tested in this order on the lower-cased technical text; the first match
// wins. The texts are Simplified Chinese in every language.
const RULES: readonly { test: (t: string) => boolean; user: string }[] = [
  {
    test: (t) =>
      AUTH_REFUSED.test(t) || (t.includes('登录') && ['登录失败', 'auth', '535', 'no'].some((w) => t.includes(w))),
    user: '登录被服务器拒绝：请检查邮箱地址与授权码/密码是否正确。',
  },
  { test: (t) => t.includes('超时') || t.includes('timeout'), user: '连接超时：请检查服务器地址、端口与网络。' },
  {
    test: (t) => ['连接', 'connect', 'refused'].some((w) => t.includes(w)),
    user: '无法连接服务器：请检查主机、端口与 SSL 设置。',
  },
  {
    test: (t) => ['tls', '证书', 'certificate'].some((w) => t.includes(w)),
    user: 'TLS/证书校验失败（安全策略不可关闭）：确认服务器证书有效。',
  },
  { test: (t) => t.includes('not found') || t.includes('不存在'), user: '目标不存在，可能已被移动或删除。' },
  { test: (t) => t.includes('locked') || t.includes('锁定'), user: '凭据库已锁定，请重新解锁。' },
];

export const GENERIC_USER_TEXT = '操作失败，请稍后重试。';

export function techText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value !== null && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string')
    return (value as { message: string }).message;
  try {
    return String(value);
  } catch {
    // An object whose conversion throws (a hostile toString) still has to be shown.
    return Object.prototype.toString.call(value);
  }
}

export function userText(tech: string): string {
  const lower = tech.toLowerCase();
  return RULES.find((rule) => rule.test(lower))?.user ?? GENERIC_USER_TEXT;
}

export function toUserError(value: unknown): UserError {
  const tech = techText(value);
  return { user: userText(tech), tech };
}
