// Thread list actions: loading pages of threads (a folder, the trash, or a
// full-text search over the account), the pager, opening a thread into the
// reader, and the selection.
//
// The selection, as the other views read and act on it (all fields of the
// store, all thread ids of the current page's rows):
//   selectedThreadId  the thread open in the reader pane, or null;
//   multiSelectedIds  the multi-selected threads, in the order they were
//                     picked; empty when there is no multi-selection;
//   shiftAnchor       the thread a Shift range starts from, or null.
// `actedThreads` gives the rows an action applies to: the multi-selection
// when there is one, else the open thread. The selection is cleared by every
// change of page and of page size; a reload keeps it, and an action that
// removes rows clears it itself (`clearMultiSelect`).

import { api } from '../../api';
import type { Id, MessageViewDto, ThreadSummaryDto } from '../../types';
import { arrayAnswer, numberAnswer, objectAnswer } from '../checks';
import { parseUnreadCounts } from '../generic';
import type { AppState, SliceCreator } from '../types';

export type MultiSelectMode = 'reset' | 'toggle' | 'range';

export const FLAG_SEEN = 1;
export const FLAG_ANSWERED = 2;
export const FLAG_FLAGGED = 4;
export const FLAG_DELETED = 8;

// After opening an unread thread, the badges are read again this much later.
export const UNREAD_REFRESH_MS = 4000;

export interface ThreadActions {
  // Sets the folder (and, when no account is selected, the folder's account)
  // and loads its first page.
  selectFolder(folderId: Id | null): Promise<void>;
  // Loads the current list: from its first page when `reset`, else the
  // current page. Only the answer of the latest load is applied.
  loadThreads(reset?: boolean): Promise<void>;
  // Clears the search text and loads the list again from its first page.
  refreshList(): Promise<void>;
  setThreadPage(page: number): Promise<void>;
  setThreadPerPage(n: number): Promise<void>;
  setSearch(text: string): Promise<void>;
  // Shows the thread's latest message in the reader. A slower answer for a
  // thread the user has left is dropped.
  openThread(row: ThreadSummaryDto): Promise<void>;
  // Opens the thread `delta` rows below (or above) the open one on this
  // page; from no open thread, the first row.
  openAdjacentThread(delta: number): Promise<void>;
  // Opens the open thread again, or the first row.
  openSelectedThread(): Promise<void>;
  closeMessage(): void;
  // Forgets which threads were opened as read (their folder was marked
  // unread).
  clearReadSet(): void;
  multiSelect(threadId: Id, mode: MultiSelectMode): void;
  clearMultiSelect(): void;
  saveListScroll(top: number): void;
}

// The rows an action on "the selection" applies to: the multi-selected rows
// found on the page, in selection order, else the open thread's row.
export function actedThreads(s: Pick<AppState, 'threads' | 'multiSelectedIds' | 'selectedThreadId'>): ThreadSummaryDto[] {
  const byId = new Map(s.threads.map((t) => [t.threadId, t]));
  if (s.multiSelectedIds.length > 0)
    return s.multiSelectedIds.map((id) => byId.get(id)).filter((t): t is ThreadSummaryDto => t !== undefined);
  const open = s.selectedThreadId === null ? undefined : byId.get(s.selectedThreadId);
  return open ? [open] : [];
}

// Whether the list shows each thread's snippet line: a setting of the
// chosen account.
export function snippetsShown(s: Pick<AppState, 'selectedAccountId' | 'summaryOn'>): boolean {
  return s.selectedAccountId !== null && s.summaryOn[String(s.selectedAccountId)] === true;
}

// The selected folder's role, when it is one of the account's folders.
export function selectedRole(s: Pick<AppState, 'folders' | 'selectedFolderId'>): string | null {
  return s.folders.find((f) => f.id === s.selectedFolderId)?.specialUse ?? null;
}

// Shown as unread: outside the sent and trash folders, unread messages and
// not opened since the page loaded.
export function isUnreadRow(s: Pick<AppState, 'readSet'>, row: ThreadSummaryDto, role: string | null): boolean {
  return role !== 'sent' && role !== 'trash' && row.unreadCount > 0 && s.readSet[row.threadId] !== true;
}

// The rows of an answer that are rows at all; their fields are read with
// care where they are shown.
const rowsOf = (list: unknown[]) =>
  list.filter((r): r is ThreadSummaryDto => typeof r === 'object' && r !== null && !Array.isArray(r));

const isDeleted = (row: ThreadSummaryDto) => (Number(row.flags) & FLAG_DELETED) !== 0;

export const threadActions: SliceCreator<ThreadActions> = (set, get) => {
  let loadSeq = 0;
  let openSeq = 0;
  let unreadTimer: ReturnType<typeof setTimeout> | undefined;

  const refreshUnread = (accountId: Id) =>
    api
      .folderUnreadCounts(accountId)
      .then((text) => {
        if (get().selectedAccountId === accountId) set({ folderUnread: parseUnreadCounts(text) });
      })
      .catch(() => {});

  const actions: ThreadActions = {
    async selectFolder(folderId) {
      const s = get();
      const patch: Partial<AppState> = { selectedFolderId: folderId };
      // The folders shown belong to the expanded account; choosing one of
      // them while no account is selected (right after start) selects its
      // account, so that the folder's threads are listed.
      if (s.selectedAccountId === null && folderId !== null) {
        const folder = s.folders.find((f) => f.id === folderId);
        if (folder) patch.selectedAccountId = folder.accountId;
      }
      set(patch);
      await get().loadThreads(true);
    },

    async loadThreads(reset = true) {
      const s = get();
      const accountId = s.selectedAccountId;
      const folderId = s.selectedFolderId;
      const seq = ++loadSeq;
      if (accountId === null || folderId === null) {
        set({ threads: [], threadsTotal: 0, threadsLoading: false, threadPage: 0 });
        return;
      }
      const page = reset ? 0 : s.threadPage;
      const size = s.threadPerPage;
      const offset = page * size;
      const query = s.searchQuery.trim();
      set(reset ? { threadsLoading: true, threadPage: 0 } : { threadsLoading: true });
      // The store answers one call at a time, about in the order they come:
      // the page and its count first, then the folders' unread counts, so
      // that the rows the user waits for are not behind those counts.
      const searching = s.searchActive && query !== '';
      const trash = !searching && selectedRole(s) === 'trash';
      try {
        const answers = searching
          ? Promise.all([api.searchThreads(query, accountId, offset, size), api.searchThreadsCount(query, accountId)])
          : Promise.all([
              api.listThreads(accountId, folderId, offset, size, trash || undefined),
              api.listThreadsCount(accountId, folderId, trash || undefined),
            ]);
        refreshUnread(accountId);
        const [listed, counted] = await answers;
        const all = rowsOf(arrayAnswer(searching ? 'search_threads' : 'list_threads', listed));
        // A folder's list leaves out the threads marked deleted; the trash
        // view (the back end merges them into it) and search keep them.
        const rows = searching || trash ? all : all.filter((r) => !isDeleted(r));
        const count = numberAnswer(searching ? 'search_threads_count' : 'list_threads_count', counted);
        if (seq !== loadSeq) return;
        // The rows and their total together: rows shown before their count
        // came under the pager of the list before, its total and pages.
        set({ threads: rows, threadsTotal: Math.max(0, count - (all.length - rows.length)), threadsLoading: false });
      } catch (e) {
        if (seq !== loadSeq) return;
        set({ threadsLoading: false });
        get().showError(e);
      }
    },

    refreshList() {
      set({ searchQuery: '', searchActive: false });
      return get().loadThreads(true);
    },

    async setThreadPage(page) {
      const next = Math.max(0, Math.floor(Number(page) || 0));
      const changed = next !== get().threadPage;
      set({ threadPage: next, multiSelectedIds: [], shiftAnchor: null });
      if (changed) await get().loadThreads(false);
    },

    async setThreadPerPage(n) {
      const size = n === 50 || n === 100 ? n : 20;
      set({ threadPerPage: size, threadPage: 0, multiSelectedIds: [], shiftAnchor: null });
      await Promise.all([get().saveUiPatch({ threadPerPage: size }), get().loadThreads(true)]);
    },

    async setSearch(text) {
      set({ searchQuery: text, searchActive: text.trim() !== '' });
      await get().loadThreads(true);
    },

    async openThread(row) {
      const seq = ++openSeq;
      set({ selectedThreadId: row.threadId, messageLoading: true, rawView: false });
      let message: MessageViewDto;
      try {
        message = objectAnswer<MessageViewDto>('get_message', await api.getMessage(row.lastMessageId));
      } catch (e) {
        if (seq !== openSeq) return;
        set({ messageLoading: false });
        get().showError(e);
        return;
      }
      // The user has opened another thread (or closed this one) meanwhile.
      if (seq !== openSeq) return;
      const s = get();
      if (!s.markReadOnOpen) {
        set({ message, messageLoading: false });
        return;
      }
      const patch: Partial<AppState> = {
        message,
        messageLoading: false,
        readSet: { ...s.readSet, [row.threadId]: true },
      };
      const wasUnread = (Number(row.flags) & FLAG_SEEN) === 0;
      const folderId = (message.record as { folderId?: unknown } | null)?.folderId;
      if (wasUnread && typeof folderId === 'number' && (s.folderUnread[folderId] ?? 0) > 0)
        patch.folderUnread = { ...s.folderUnread, [folderId]: s.folderUnread[folderId]! - 1 };
      set(patch);
      api.setMessageFlags(row.lastMessageId, Number(row.flags) | FLAG_SEEN).catch((e) => {
        console.warn('[orvan] openThread 已读落库失败 setMessageFlags', row.lastMessageId, e);
      });
      if (wasUnread && typeof folderId === 'number') {
        const accountId = s.selectedAccountId;
        clearTimeout(unreadTimer);
        if (accountId !== null) unreadTimer = setTimeout(() => refreshUnread(accountId), UNREAD_REFRESH_MS);
      }
    },

    async openAdjacentThread(delta) {
      const { threads, selectedThreadId } = get();
      if (threads.length === 0) return;
      const at = threads.findIndex((t) => t.threadId === selectedThreadId);
      const next = at < 0 ? 0 : Math.min(threads.length - 1, Math.max(0, at + delta));
      if (at === next) return;
      await get().openThread(threads[next]!);
    },

    async openSelectedThread() {
      const { threads, selectedThreadId } = get();
      const row = threads.find((t) => t.threadId === selectedThreadId) ?? threads[0];
      if (row) await get().openThread(row);
    },

    closeMessage() {
      openSeq++;
      set({ message: null, selectedThreadId: null, messageLoading: false });
    },

    clearReadSet: () => set({ readSet: {} }),

    multiSelect(threadId, mode) {
      const { multiSelectedIds: ids, shiftAnchor, threads } = get();
      if (mode === 'reset') {
        set({ multiSelectedIds: [threadId], shiftAnchor: threadId });
        return;
      }
      if (mode === 'toggle') {
        const next = ids.includes(threadId) ? ids.filter((id) => id !== threadId) : [...ids, threadId];
        set({ multiSelectedIds: next, shiftAnchor: threadId });
        return;
      }
      const anchor = shiftAnchor ?? ids.at(-1) ?? threadId;
      const from = threads.findIndex((t) => t.threadId === anchor);
      const to = threads.findIndex((t) => t.threadId === threadId);
      if (from < 0 || to < 0) {
        set({ multiSelectedIds: [threadId], shiftAnchor: threadId });
        return;
      }
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      set({ multiSelectedIds: threads.slice(lo, hi + 1).map((t) => t.threadId), shiftAnchor: anchor });
    },

    clearMultiSelect() {
      set({ multiSelectedIds: [], shiftAnchor: null, batchDeleteAsk: false });
    },

    saveListScroll(top) {
      set({ listScrollTop: Math.max(0, Number(top) || 0) });
    },
  };
  return actions;
};
