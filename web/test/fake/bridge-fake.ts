// A fake of the native bridge for page tests in Chromium. It defines
// window.__orvan as the framework does (frozen, before any page script),
// answers the program's commands with data shaped like the real answers,
// grants the framework's commands by window label as the real bridge does,
// delivers events only to a page that listens, and records every call.

import type { OrvanNative } from '../../src/lib/bridge';
import {
  ACCOUNTS,
  APP_INFO,
  FOLDERS,
  INBOX,
  inboxThreads,
  messageView,
  searchList,
  threadList,
  threadMessages,
  TRASH,
  trashThreads,
  UNREAD,
} from './fixtures';
import type { FakeAnswer, FakeCall, FakeConfig, FakeControl } from './protocol';
import { composeCommands } from './compose-state';
import { mailCommands } from './mail-state';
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
const nullableNum = (v: unknown) => (typeof v === 'number' ? v : null);
const page = <T>(list: T[], a: Args) => list.slice(num(a.offset), num(a.offset) + num(a.limit));

// A stand-in for the image cache's key (64 lower-case hex digits per URL).
function imageKey(url: string): string {
  let h = 2166136261;
  for (let i = 0; i < url.length; i++) h = Math.imul(h ^ url.charCodeAt(i), 16777619) >>> 0;
  return h.toString(16).padStart(8, '0').repeat(8);
}

// Default answers of the program's commands.
const DEFAULTS: Record<string, (args: Args) => unknown> = {
  app_info: () => APP_INFO,
  list_accounts: () => ACCOUNTS,
  list_folders: (a) => FOLDERS[num(a.accountId)] ?? [],
  folder_unread_counts: (a) => JSON.stringify(UNREAD[num(a.accountId)] ?? []),
  list_threads: (a) => page(threadList(num(a.accountId), nullableNum(a.folderId)), a),
  list_threads_count: (a) => threadList(num(a.accountId), nullableNum(a.folderId)).length,
  search_threads: (a) => page(searchList(String(a.query ?? ''), num(a.accountId)), a),
  search_threads_count: (a) => searchList(String(a.query ?? ''), num(a.accountId)).length,
  get_message: (a) => messageView(num(a.messageId)),
  list_messages: () => [],
  list_thread_messages: (a) => page(threadMessages(num(a.threadId)), a),
  fetch_remote_image: (a) => ({ hash: imageKey(String(a.url ?? '')), size: 1024 }),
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
if (config.settings?.proxyFault) {
  // A damaged file reads as the default setting.
  settings.state.proxyFault = config.settings.proxyFault;
  settings.state.proxy = { mode: 'none', custom: null };
}
Object.assign(DEFAULTS, settings.handlers);
Object.assign(DEFAULTS, composeCommands(config.compose).handlers);

// Messages of the fixtures: the inbox threads' (their latest and the older
// ones of a conversation) and the trash folder's.
function fixtureFolder(id: number): number | null {
  if (trashThreads().some((t) => t.lastMessageId === id)) return TRASH;
  const index = (id >= 1_000_000_000 ? Math.floor(id / 1000) : id) - 1_000_000;
  return index >= 0 && index < inboxThreads().length ? INBOX : null;
}
const mail = mailCommands({ threadList, threadMessages, folderOf: fixtureFolder });
Object.assign(DEFAULTS, mail.handlers);
DEFAULTS.get_message = (a) => {
  const id = num(a.messageId);
  const view = messageView(id);
  const flags = mail.state.flags.get(view.record.id);
  const folderId = mail.state.folder.get(view.record.id);
  return { ...view, record: { ...view.record, ...(flags === undefined ? {} : { flags }), ...(folderId === undefined ? {} : { folderId }) } };
};

const calls: FakeCall[] = [];
const emitted: { event: string; payload: unknown }[] = [];
const listening = new Set<string>();
const answers = new Map<string, FakeAnswer>(Object.entries(config.answers));
const rules: { cmd: string; args: Args; answer: FakeAnswer }[] = [];
const matches = (sent: Args, wanted: Args) =>
  Object.entries(wanted).every(([k, v]) => JSON.stringify(sent[k]) === JSON.stringify(v));
// As the page shim: one receiver, of single payloads or of whole deliveries.
let receiver: ((event: string, payload: unknown) => void) | null = null;
let batchReceiver: ((event: string, payloads: unknown[]) => void) | null = null;

// One delivery of the event's payloads, in their order.
function deliverEach(event: string, payloads: unknown[]): boolean {
  if (!listening.has(event) || (!receiver && !batchReceiver) || payloads.length === 0) return false;
  const one = receiver;
  const whole = batchReceiver;
  const copies = [...payloads];
  // The native side delivers from its own turn of the event loop, a
  // delivery's payloads all in that one task.
  setTimeout(() => {
    if (whole) whole(event, copies);
    else for (const p of copies) one!(event, p);
  }, 0);
  return true;
}

const deliver = (event: string, payload: unknown) => deliverEach(event, [payload]);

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
      window.__relayEmit?.(String(args.event), args.payload).catch(() => {});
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
    calls.push({
      cmd,
      args: sent,
      at: performance.now(),
      rootFilled: document.getElementById('root')?.hasChildNodes() ?? false,
    });
    try {
      // A test's own answer replaces the default, framework commands included.
      const rule = rules.findLast((r) => r.cmd === cmd && matches(sent, r.args));
      const answer = rule?.answer ?? answers.get(cmd);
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
    batchReceiver = null;
  },
  onEvents(handler: (event: string, payloads: unknown[]) => void): void {
    batchReceiver = handler;
    receiver = null;
  },
});

const control: FakeControl = {
  calls,
  emitted,
  emit: deliver,
  emitEach: deliverEach,
  listening: () => [...listening],
  answer: (cmd, answer) => answers.set(cmd, answer),
  answerWhen: (cmd, args, answer) => rules.push({ cmd, args, answer }),
  mail: {
    setFlags: (id, flags) => void mail.state.flags.set(id, flags),
    flagsOf: (id) => mail.state.flags.get(id) ?? null,
    folderOf: (id) => mail.state.folder.get(id) ?? fixtureFolder(id),
    copies: () => mail.state.copies,
  },
  release(cmd) {
    for (const go of held.get(cmd) ?? []) go();
    held.delete(cmd);
  },
};

Object.defineProperty(window, '__orvan', { value: native, writable: false, configurable: false });
window.__fake = control;
