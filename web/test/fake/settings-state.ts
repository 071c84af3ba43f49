// The commands of the settings page, answered from state the fake keeps for
// the page's life: rules, stored public keys, the master password and the
// proxy. Refusals carry the back end's own texts, so the page shows what the
// program would show.

import type { PgpKeyDto, RuleDto, RuleInputDto } from '../../src/lib/types';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

const CONFIG = '配置缺失或非法: ';
const NOT_FOUND = '目标不存在: ';
const CRYPTO = '密钥层: ';
const ARMOR_HEAD = '-----BEGIN PGP PUBLIC KEY BLOCK-----';
const MAX_KEY_BYTES = 4 << 20;
const MAX_PASSWORD_BYTES = 4096;

// The fingerprint the fake gives a key: derived from the text, 40 hex digits.
function fakeFingerprint(text: string): string {
  let h = 0x811c9dc5;
  let out = '';
  for (let round = 0; out.length < 40; round++) {
    for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i) ^ round, 16777619) >>> 0;
    out += h.toString(16).padStart(8, '0');
  }
  return out.slice(0, 40);
}

const bytes = (s: string) => new TextEncoder().encode(s).length;

function checkRule(input: RuleInputDto): void {
  if (typeof input.name !== 'string' || input.name.trim() === '') throw new Error(`${CONFIG}规则名称不能为空`);
  if (!Array.isArray(input.conditions) || input.conditions.length === 0)
    throw new Error(`${CONFIG}至少一个条件（多个条件按 AND 组合，须全部满足）`);
  if (!Array.isArray(input.actions) || input.actions.length === 0) throw new Error(`${CONFIG}至少一个动作`);
  for (const a of input.actions)
    if (a.kind === 'move_to_folder' && (a.param === null || a.param.trim() === ''))
      throw new Error(`${CONFIG}move_to_folder 需要 param = 目标 folder rowid`);
  if (!['incoming', 'manual', 'both'].includes(input.trigger))
    throw new Error(`${CONFIG}trigger 仅 incoming|manual|both，得到 "${input.trigger}"`);
}

export interface StoredProxy {
  mode: 'none' | 'system' | 'custom';
  custom: { kind: string; host: string; port: number; username: string | null } | null;
}

export interface SettingsState {
  rules: RuleDto[];
  keys: PgpKeyDto[];
  masterMode: string;
  masterPassword: string;
  proxy: StoredProxy;
  // Why a damaged "proxy.json" stops every connection, until a save.
  proxyFault: string | null;
}

// What the fake reads as the system's proxy.
export const SYSTEM_PROXY = 'http://127.0.0.1:3128';

export function settingsCommands(initialRules: RuleDto[] = []): { state: SettingsState; handlers: Record<string, Handler> } {
  const state: SettingsState = {
    rules: initialRules.map((r) => ({ ...r })),
    keys: [],
    masterMode: 'windows-dpapi',
    masterPassword: '',
    proxy: { mode: 'system', custom: null },
    proxyFault: null,
  };
  const describe = (p: StoredProxy): string | null => {
    if (p.mode === 'system') return `http 127.0.0.1:3128`;
    if (p.mode === 'custom' && p.custom) return `${p.custom.kind} ${p.custom.host}:${p.custom.port}`;
    return null;
  };
  let nextRuleId = Math.max(0, ...state.rules.map((r) => r.id)) + 1;
  let nextKeyId = 1;
  // The addresses whose pair was made here: the back end keeps their secret
  // keys, and their rows say "generated" whatever source the public key has.
  const generated = new Set<string>();
  const storeKey = (email: string, armored: string, fingerprint: string, source: string) => {
    const old = state.keys.find((k) => k.email === email);
    const now = Date.now();
    if (old) Object.assign(old, { keyArmored: armored, fingerprint, source, updatedAt: now });
    else state.keys.push({ id: nextKeyId++, email, keyArmored: armored, fingerprint, source, createdAt: now, updatedAt: now });
    return old !== undefined;
  };
  const findRule = (args: Args) => {
    const rule = state.rules.find((r) => r.id === args.ruleId);
    if (!rule) throw new Error(`${NOT_FOUND}rule ${String(args.ruleId)}`);
    return rule;
  };
  const newPassword = (text: unknown, tooShort: string) => {
    const pw = String(text ?? '');
    if ([...pw].length < 6) throw new Error(`${CONFIG}${tooShort}`);
    if (bytes(pw) > MAX_PASSWORD_BYTES) throw new Error(`${CONFIG}主密码过长（最多 ${MAX_PASSWORD_BYTES} 字节）`);
    return pw;
  };

  const handlers: Record<string, Handler> = {
    rules_list: () => state.rules.map((r) => ({ ...r })),
    rules_create(args) {
      const input = args.input as RuleInputDto;
      checkRule(input);
      const rule: RuleDto = { ...input, id: nextRuleId++, enabled: true, name: input.name };
      state.rules.push(rule);
      return { ...rule };
    },
    rules_update(args) {
      const rule = findRule(args);
      const input = args.input as RuleInputDto;
      checkRule(input);
      Object.assign(rule, input);
      return { ...rule };
    },
    rules_toggle(args) {
      findRule(args).enabled = args.enabled === true;
      return null;
    },
    rules_delete(args) {
      findRule(args);
      state.rules = state.rules.filter((r) => r.id !== args.ruleId);
      return null;
    },

    pgp_list_keys: () => state.keys.map((k) => ({ ...k, origin: generated.has(k.email) ? 'generated' : k.source })),
    pgp_generate_keypair(args) {
      const email = String(args.email ?? '').trim();
      if (email === '') throw new Error(`${CONFIG}PGP 邮箱不能为空`);
      const fingerprint = fakeFingerprint(`${email}|${String(args.displayName)}`);
      const publicArmored = `${ARMOR_HEAD}\n\nfake public key of ${email}\n-----END PGP PUBLIC KEY BLOCK-----\n`;
      // Kept as the back end keeps a generated pair.
      storeKey(email.toLowerCase(), publicArmored, fakeFingerprint(publicArmored), 'manual');
      generated.add(email.toLowerCase());
      return {
        email,
        fingerprint,
        publicArmored,
        secretArmored: `-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nfake secret key of ${email}\n-----END PGP PRIVATE KEY BLOCK-----\n`,
      };
    },
    pgp_import_public_key(args) {
      const source = String(args.source);
      if (source !== 'manual' && source !== 'autocrypt') throw new Error(`${CONFIG}source 仅 manual|autocrypt，得到 ${source}`);
      const armored = String(args.armored ?? '');
      const size = bytes(armored);
      if (size > MAX_KEY_BYTES)
        throw new Error(`${CRYPTO}pgp: 公钥解析: 密钥文本过大（${size} 字节，上限 ${MAX_KEY_BYTES} 字节）`);
      if (!armored.includes(ARMOR_HEAD)) throw new Error(`${CRYPTO}pgp: 公钥解析: no armor header line found`);
      const email = String(args.email ?? '').trim().toLowerCase();
      const fingerprint = fakeFingerprint(armored);
      const replaced = storeKey(email, armored, fingerprint, source);
      return { email, fingerprint, source, replaced };
    },
    pgp_delete_key(args) {
      const email = String(args.email ?? '').trim().toLowerCase();
      if (!state.keys.some((k) => k.email === email)) throw new Error(`${NOT_FOUND}pgp_key ${email}`);
      state.keys = state.keys.filter((k) => k.email !== email);
      generated.delete(email);
      return null;
    },

    proxy_config_get: () => JSON.stringify({ ...state.proxy, fault: state.proxyFault }),
    proxy_status: () =>
      JSON.stringify({ mode: state.proxy.mode, resolved: describe(state.proxy), systemRaw: SYSTEM_PROXY, fault: state.proxyFault }),
    proxy_config_set(args) {
      const port = Number(args.port);
      if (!Number.isInteger(port)) throw new Error(`invalid args \`port\` for command \`proxy_config_set\`: invalid type`);
      if (port < 0 || port > 65535) throw new Error('端口越界（0~65535）');
      const mode = args.mode === 'system' || args.mode === 'custom' ? args.mode : 'none';
      const host = String(args.host ?? '');
      if (mode === 'custom') {
        const kind = String(args.kind ?? '').toLowerCase();
        if (kind !== 'http' && kind !== 'socks5')
          throw new Error(`${CONFIG}代理类型非法: ${String(args.kind)}（应为 http 或 socks5）`);
        if (/[\r\n\0]/.test(host)) throw new Error(`${CONFIG}自定义代理地址含换行或 NUL`);
        const username = typeof args.username === 'string' && args.username.trim() !== '' ? args.username.trim() : null;
        state.proxy = { mode, custom: { kind, host, port, username } };
      } else {
        state.proxy = { mode, custom: null };
      }
      state.proxyFault = null;
      return JSON.stringify({ mode, persisted: true, resolved: describe(state.proxy) });
    },
    proxy_config_test: () =>
      JSON.stringify({
        ok: true,
        proxy: describe(state.proxy) ?? '直连',
        target: 'imap.qq.com:993',
        tls: true,
        detail: `经 ${describe(state.proxy) ?? '直连'} 连接 imap.qq.com:993 成功，TLS 握手完成`,
      }),

    master_password_mode: () => state.masterMode,
    master_password_set(args) {
      const pw = newPassword(args.newPassword, '主密码至少 6 个字符');
      if (state.masterMode !== 'windows-dpapi') throw new Error(`${CONFIG}当前凭据库不是安装模式（DPAPI），无需设置主密码`);
      state.masterMode = 'portable-master-password';
      state.masterPassword = pw;
      return null;
    },
    master_password_change(args) {
      const pw = newPassword(args.newPassword, '新主密码至少 6 个字符');
      if (state.masterMode !== 'portable-master-password') throw new Error(`${CONFIG}当前凭据库不是便携主密码模式`);
      if (args.oldPassword !== state.masterPassword) throw new Error(`${CRYPTO}主密码错误`);
      state.masterPassword = pw;
      return null;
    },
    master_password_remove(args) {
      if (state.masterMode !== 'portable-master-password') throw new Error(`${CONFIG}当前凭据库不是便携主密码模式`);
      if (args.password !== state.masterPassword) throw new Error(`${CRYPTO}主密码错误`);
      state.masterMode = 'windows-dpapi';
      state.masterPassword = '';
      return null;
    },
  };
  return { state, handlers };
}
