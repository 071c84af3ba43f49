// What the fake's mail commands change and later answers show: a message's
// flags (a whole word, as set_message_flags replaces it) and its folder
// after a move, with the back end's refusals. A test can also change a
// message behind the page's back, as a synchronisation or a rule would.

import type { MessageDto, ThreadSummaryDto } from '../../src/lib/types';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

const CONFIG = '配置缺失或非法: ';
const NOT_FOUND = '目标不存在: ';
const KNOWN_FLAGS = 0x3f;

export interface MailSources {
  // The rows of a list as the fixtures give them.
  threadList(accountId: number, folderId: number | null): ThreadSummaryDto[];
  threadMessages(threadId: number): MessageDto[];
  // The folder a message is in at first, or null when it does not exist.
  folderOf(messageId: number): number | null;
}

export interface MailState {
  flags: Map<number, number>;
  folder: Map<number, number>;
  copies: { messageId: number; targetFolderId: number }[];
}

export function mailCommands(src: MailSources): { state: MailState; handlers: Record<string, Handler> } {
  const state: MailState = { flags: new Map(), folder: new Map(), copies: [] };
  const folderNow = (id: number) => state.folder.get(id) ?? src.folderOf(id);
  const withState = <M extends { flags: number }>(item: M, id: number): M =>
    state.flags.has(id) ? { ...item, flags: state.flags.get(id)! } : item;

  const rows = (accountId: number, folderId: number | null) =>
    src
      .threadList(accountId, folderId)
      .filter((r) => folderId === null || folderNow(r.lastMessageId) === folderId)
      .map((r) => withState(r, r.lastMessageId));

  // The trash view as the back end answers it: the trash folder's threads
  // and the account's threads whose shown message is marked deleted, each
  // once, in the thread list's order.
  const trashView = (accountId: number, trashId: number) => {
    const seen = new Set<number>();
    const out: ThreadSummaryDto[] = [];
    for (const r of rows(accountId, trashId)) if (!seen.has(r.threadId)) seen.add(r.threadId), out.push(r);
    for (const r of rows(accountId, null))
      if ((r.flags & 8) !== 0 && !seen.has(r.threadId)) seen.add(r.threadId), out.push(r);
    return out.sort((x, y) => Number(y.isPinned) - Number(x.isPinned) || y.lastAt - x.lastAt || y.threadId - x.threadId);
  };
  const listOf = (a: Args) => {
    const folderId = a.folderId === null || a.folderId === undefined ? null : Number(a.folderId);
    if (a.withDeleted === true && folderId !== null) return trashView(Number(a.accountId), folderId);
    return rows(Number(a.accountId), folderId);
  };

  const checkMove = (args: Args) => {
    const id = Number(args.messageId);
    const from = folderNow(id);
    if (from === null) throw new Error(`${NOT_FOUND}message ${id}`);
    if (from === Number(args.targetFolderId)) throw new Error(`${CONFIG}目标文件夹与邮件当前所在文件夹相同`);
    return id;
  };

  const handlers: Record<string, Handler> = {
    list_threads: (a) => listOf(a).slice(Number(a.offset), Number(a.offset) + Number(a.limit)),
    list_threads_count: (a) => listOf(a).length,
    list_thread_messages: (a) =>
      src
        .threadMessages(Number(a.threadId))
        .map((m) => ({ ...withState(m, m.id), folderId: folderNow(m.id) ?? m.folderId }))
        .slice(Number(a.offset), Number(a.offset) + Number(a.limit)),
    set_message_flags(a) {
      const id = Number(a.messageId);
      const flags = Number(a.flags);
      if (folderNow(id) === null) throw new Error(`${NOT_FOUND}message ${id}`);
      if ((flags & ~KNOWN_FLAGS) !== 0) throw new Error(`${CONFIG}未知的邮件标志位: ${flags}（仅支持 0–63）`);
      state.flags.set(id, flags);
      return null;
    },
    move_message(a) {
      state.folder.set(checkMove(a), Number(a.targetFolderId));
      return null;
    },
    copy_message(a) {
      state.copies.push({ messageId: checkMove(a), targetFolderId: Number(a.targetFolderId) });
      return null;
    },
  };
  return { state, handlers };
}
