// A fake of the native bridge for page tests in Chromium. It defines
// window.__orvan as the framework does (frozen, before any page script),
// answers the program's commands with data shaped like the real answers,
// grants the framework's commands by window label as the real bridge does,
// delivers events only to a page that listens, and records every call.

import type { OrvanNative } from '../../src/lib/bridge';
import { ACCOUNTS, APP_INFO, FOLDERS, messageView, THREADS, UNREAD } from './fixtures';
import type { FakeAnswer, FakeCall, FakeConfig, FakeControl } from './protocol';
import { settingsCommands } from './settings-state';

const config: FakeConfig = window.__fakeConfig ?? { label: 'main', answers: {} };
const GRANTED_LABELS = ['main', 'reader-win', 'splash', 'syncwin'];

for (const [key, value] of Object.entries(config.storage ?? {})) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A page without storage: the test sees the defaults.
  }
}

type Args = Record<string, unknown>;
const num = (v: unknown) => (typeof v === 'number' ? v : 0);

// Default answers of the program's commands.
const DEFAULTS: Record<string, (args: Args) => unknown> = {
  app_info: () => APP_INFO,
  list_accounts: () => ACCOUNTS,
  list_folders: (a) => FOLDERS[num(a.accountId)] ?? [],
  folder_unread_counts: (a) => JSON.stringify(UNREAD[num(a.accountId)] ?? []),
  list_threads: (a) =>
    num(a.accountId) === 1 ? THREADS.slice(num(a.offset), num(a.offset) + num(a.limit)) : [],
  list_threads_count: (a) => (num(a.accountId) === 1 ? THREADS.length : 0),
  search_threads: () => [],
  search_threads_count: () => 0,
  get_message: (a) => messageView(num(a.messageId)),
  list_messages: () => [],
  list_thread_messages: () => [],
  refresh_attachments: () => [],
  ui_config_get: () => 'null',
  list_outbox: () => [],
  list_outbox_count: () => 0,
  cancel_sync_cmd: () => true,
  hello_probe: () => false,
  pick_eml_files: () => [],
  pick_attachment_files: () => [],
  directory_pick_path: () => null,
  attachment_save_path: () => null,
  check_update: () => null,
  test_connection: (a) => {
    const input = (a.input ?? {}) as Record<string, unknown>;
    return {
      imapOk: true,
      smtpOk: true,
      imapDetail: `IMAP 登录成功（${String(input.imapHost)}:${String(input.imapPort)}）`,
      smtpDetail: `SMTP 登录成功（${String(input.smtpHost)}:${String(input.smtpPort)}）`,
    };
  },
  add_account: () => 3,
  update_account_secret: () => null,
  delete_account: () => ({ mode: 'soft_deleted', blobFilesRemoved: 0 }),
  write_text_file: () => null,
  folder_stats: (a) => ({ accountId: num(a.accountId), totalMessages: 0, totalBytes: 0, folders: [] }),
};

const settings = settingsCommands(config.settings?.rules);
if (config.settings?.masterMode) settings.state.masterMode = config.settings.masterMode;
if (config.settings?.masterPassword) settings.state.masterPassword = config.settings.masterPassword;
Object.assign(DEFAULTS, settings.handlers);

const calls: FakeCall[] = [];
const emitted: { event: string; payload: unknown }[] = [];
const listening = new Set<string>();
const answers = new Map<string, FakeAnswer>(Object.entries(config.answers));
let receiver: ((event: string, payload: unknown) => void) | null = null;

function deliver(event: string, payload: unknown): boolean {
  if (!listening.has(event) || !receiver) return false;
  const to = receiver;
  // The native side delivers from its own turn of the event loop.
  setTimeout(() => to(event, payload), 0);
  return true;
}

function framework(cmd: string, args: Args): unknown {
  if (!GRANTED_LABELS.includes(config.label)) throw new Error(`not allowed: ${cmd}`);
  switch (cmd) {
    case 'event:listen':
      listening.add(String(args.event));
      return null;
    case 'event:unlisten':
      listening.delete(String(args.event));
      return null;
    case 'event:emit':
      emitted.push({ event: String(args.event), payload: args.payload });
      deliver(String(args.event), args.payload);
      return null;
    case 'window:is_visible':
      return true;
    case 'window:is_maximized':
      return false;
    case 'app:version':
      return '0.6.0';
    case 'notification:is_permission_granted':
      return true;
    case 'notification:request_permission':
      return 'granted';
    default:
      if (cmd.startsWith('window:') || cmd === 'notification:notify') return null;
      throw new Error(`unknown framework command: ${cmd}`);
  }
}

const held = new Map<string, (() => void)[]>();

function settle(cmd: string, answer: FakeAnswer): Promise<unknown> {
  if ('never' in answer) return new Promise(() => {});
  const result = () => ('error' in answer ? Promise.reject(new Error(answer.error)) : Promise.resolve(answer.value));
  const delayed = () =>
    answer.delayMs ? new Promise((resolve) => setTimeout(resolve, answer.delayMs)).then(result) : result();
  if (!answer.held) return delayed();
  return new Promise<void>((resolve) => held.set(cmd, [...(held.get(cmd) ?? []), resolve])).then(delayed);
}

const native: OrvanNative = Object.freeze({
  invoke(cmd: string, args: Args = {}): Promise<unknown> {
    // A copy through JSON, as the real bridge serialises the call.
    const sent = JSON.parse(JSON.stringify(args ?? {})) as Args;
    calls.push({ cmd, args: sent, at: performance.now() });
    try {
      // A test's own answer replaces the default, framework commands included.
      const answer = answers.get(cmd);
      if (answer) return settle(cmd, answer);
      if (cmd.includes(':')) return Promise.resolve(framework(cmd, sent));
      const make = DEFAULTS[cmd];
      return Promise.resolve(make ? make(sent) : null);
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  },
  onEvent(handler: (event: string, payload: unknown) => void): void {
    receiver = handler;
  },
});

const control: FakeControl = {
  calls,
  emitted,
  emit: deliver,
  listening: () => [...listening],
  answer: (cmd, answer) => answers.set(cmd, answer),
  release(cmd) {
    for (const go of held.get(cmd) ?? []) go();
    held.delete(cmd);
  },
};

Object.defineProperty(window, '__orvan', { value: native, writable: false, configurable: false });
window.__fake = control;
