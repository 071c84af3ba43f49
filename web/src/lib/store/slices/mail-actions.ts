// Mail actions: flags, deleting, moving and copying, junk and not junk, on
// the multi-selection, one thread or the open message, and the questions
// that come before them.
//
// Flags are changed on what the store holds now, not on what the list held
// when it was loaded: a synchronisation or a rule may have changed a
// message since, and writing the old word back would undo that. The back
// end takes a whole flag word, so each change reads the message's current
// flags first and sets or clears only its own bit.
//
// A batch goes message by message. When some of them fail, the threads that
// failed stay selected and the error dialog names them with the reasons, so
// that the user sees which and can try again.

import { api } from '../../api';
import type { DictKey } from '../../i18n';
import type { Id, MessageDto, ThreadSummaryDto } from '../../types';
import { arrayAnswer } from '../checks';
import type { SliceCreator } from '../types';
import { FLAG_DELETED, FLAG_SEEN, selectedRole } from './threads';

export type JunkKind = 'junk' | 'unjunk';

// Messages of one thread read at most; a thread longer than this is rare
// and its latest message is found by its id all the same.
export const THREAD_READ_LIMIT = 5000;
export const JUNK_FAILED_TEXT = '移动到垃圾邮件夹失败（远端不可达或服务器拒绝）';
export const JUNK_NOT_IN_TRASH_TEXT = '该会话在已删除夹中没有邮件';
// Failures named in the error dialog; the rest are counted.
const FAILURES_NAMED = 20;

export interface MailActions {
  markFlag(messageId: Id, bit: number, on: boolean): Promise<void>;
  markSelectedFlag(bit: number, on: boolean): Promise<void>;
  markMessage(messageId: Id, bit: number, toastKey: DictKey): Promise<void>;
  // `flags` is the word the caller saw; only its deleted bit is applied, on
  // the message's current flags.
  deleteMessageById(messageId: Id, flags: number, toastKey: DictKey): Promise<void>;
  batchDeleteSelected(): Promise<void>;
  setBatchDeleteAsk(open: boolean): void;
  // `threadId`: the thread the dialog is for instead of the picked threads
  // or the open message.
  setMoveAsk(open: boolean, mode?: 'move' | 'copy', threadId?: Id): void;
  // `threadId`: the dragged thread when it is not one of the picked ones.
  setDropAskTarget(folderId: Id | null, threadId?: Id): void;
  setJunkAsk(kind: JunkKind | null, threadId?: Id): void;
  // Moves (or copies, with the dialog's mode) the latest message of the
  // thread the question names, else of the selected threads, else the open
  // message. A drop always moves.
  runMoveAsk(targetFolderId: Id, drop?: boolean): Promise<void>;
  runJunkMove(): Promise<void>;
  // Runs the outbox of every account (100 items each) now.
  sendAllOutboxes(): Promise<void>;
}

interface Failure {
  threadId: Id | null;
  what: string;
  error: string;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The message's current flags, read from its thread. A message that is no
// longer there fails like the change would.
async function currentFlags(threadId: Id, messageId: Id): Promise<number> {
  const list = arrayAnswer<MessageDto>('list_thread_messages', await api.listThreadMessages(threadId, 0, THREAD_READ_LIMIT));
  const found = list.find((m) => m?.id === messageId);
  if (!found) throw new Error(`目标不存在: 邮件 ${messageId}`);
  return Number(found.flags) || 0;
}

const withBit = (flags: number, bit: number, on: boolean) => (on ? flags | bit : flags & ~bit);

const subjectOf = (row: ThreadSummaryDto | undefined, id: Id) =>
  row ? (row.subject && row.subject.trim() !== '' ? row.subject : '(无主题)') : `#${id}`;

export const mailActions: SliceCreator<MailActions> = (set, get) => {
  const rowOfThread = (threadId: Id) => get().threads.find((t) => t.threadId === threadId);

  // Sets or clears a bit on a message of a thread, on its current flags.
  const changeFlag = async (threadId: Id, messageId: Id, bit: number, on: boolean) => {
    const flags = await currentFlags(threadId, messageId);
    await api.setMessageFlags(messageId, withBit(flags, bit, on));
  };

  // The thread a message belongs to, as the page knows it.
  const threadOfMessage = (messageId: Id): Id | null => {
    const s = get();
    const row = s.threads.find((t) => t.lastMessageId === messageId);
    if (row) return row.threadId;
    if (s.message?.record?.id === messageId) return s.selectedThreadId;
    return null;
  };

  const changeMessage = async (messageId: Id, bit: number, on: boolean) => {
    const threadId = threadOfMessage(messageId);
    if (threadId !== null) {
      await changeFlag(threadId, messageId, bit, on);
      return;
    }
    // A message the list does not show (a reader window's): its own record.
    const view = await api.getMessage(messageId);
    await api.setMessageFlags(messageId, withBit(Number(view?.record?.flags) || 0, bit, on));
  };

  const closeReaderIf = (messageIds: Set<Id>) => {
    const open = get().message?.record?.id;
    if (open !== undefined && messageIds.has(open)) get().closeMessage();
  };

  // The outcome of a batch: the failed threads stay selected, the error
  // dialog names them.
  const reportFailures = (failures: Failure[], total: number) => {
    if (failures.length === 0) return;
    const onPage = new Set(get().threads.map((t) => t.threadId));
    const keep = [...new Set(failures.map((f) => f.threadId).filter((id): id is Id => id !== null && onPage.has(id)))];
    const lines = failures.slice(0, FAILURES_NAMED).map((f) => `${f.what}: ${f.error}`);
    if (failures.length > FAILURES_NAMED) lines.push(`… (+${failures.length - FAILURES_NAMED})`);
    set({
      multiSelectedIds: keep,
      shiftAnchor: null,
      err: { user: `共 ${total} 封中有 ${failures.length} 封未完成，这些会话仍保持选中，可再试一次。`, tech: lines.join('\n') },
    });
  };

  const reload = () => get().loadThreads(true).catch(() => {});

  return {
    async markFlag(messageId, bit, on) {
      const row = get().threads.find((t) => t.lastMessageId === messageId);
      if (!row) return;
      try {
        await changeFlag(row.threadId, messageId, bit, on);
        if (bit === FLAG_SEEN && !on) {
          const { [row.threadId]: _gone, ...rest } = get().readSet;
          set({ readSet: rest });
        }
        await reload();
      } catch (e) {
        get().showError(e);
      }
    },

    async markSelectedFlag(bit, on) {
      const ids = [...get().multiSelectedIds];
      const failures: Failure[] = [];
      for (const threadId of ids) {
        const row = rowOfThread(threadId);
        if (!row) {
          failures.push({ threadId, what: `#${threadId}`, error: '会话已不在当前页' });
          continue;
        }
        try {
          await changeFlag(threadId, row.lastMessageId, bit, on);
        } catch (e) {
          failures.push({ threadId, what: subjectOf(row, threadId), error: errorText(e) });
        }
      }
      set({ multiSelectedIds: [], shiftAnchor: null });
      if (bit === FLAG_SEEN && !on) {
        const readSet = { ...get().readSet };
        for (const id of ids) delete readSet[id];
        set({ readSet });
      }
      if (failures.length > 0) get().showToast('folder.movePartial');
      await reload();
      reportFailures(failures, ids.length);
    },

    async markMessage(messageId, bit, toastKey) {
      try {
        await changeMessage(messageId, bit, true);
        get().showToast(toastKey);
        closeReaderIf(new Set([messageId]));
        await reload();
      } catch (e) {
        get().showError(e);
      }
    },

    async deleteMessageById(messageId, _seenFlags, toastKey) {
      await get().markMessage(messageId, FLAG_DELETED, toastKey);
    },

    async batchDeleteSelected() {
      const ids = [...get().multiSelectedIds];
      const failures: Failure[] = [];
      const latest = new Set<Id>();
      for (const threadId of ids) {
        const row = rowOfThread(threadId);
        if (!row) {
          failures.push({ threadId, what: `#${threadId}`, error: '会话已不在当前页' });
          continue;
        }
        latest.add(row.lastMessageId);
        try {
          await changeFlag(threadId, row.lastMessageId, FLAG_DELETED, true);
        } catch (e) {
          failures.push({ threadId, what: subjectOf(row, threadId), error: errorText(e) });
        }
      }
      set({ multiSelectedIds: [], shiftAnchor: null, batchDeleteAsk: false });
      closeReaderIf(latest);
      await reload();
      get().showToast(failures.length > 0 ? 'toolbar.batchDeletedPartial' : 'toolbar.batchDeleted');
      reportFailures(failures, ids.length);
    },

    setBatchDeleteAsk: (open) => set({ batchDeleteAsk: open }),
    setMoveAsk: (open, mode = 'move', threadId) =>
      set({ moveAsk: open, moveAskMode: open ? mode : 'move', moveAskThreadId: open ? (threadId ?? null) : null }),
    setDropAskTarget: (folderId, threadId) =>
      set({ dropAskTarget: folderId, moveAskThreadId: folderId === null ? null : (threadId ?? null) }),
    setJunkAsk(kind, threadId) {
      set({
        junkAskKind: kind,
        junkAsk: kind === 'junk',
        unjunkAsk: kind === 'unjunk',
        junkAskThreadId: kind === null ? null : (threadId ?? null),
      });
    },

    async runMoveAsk(targetFolderId, drop = false) {
      const s = get();
      const copy = !drop && s.moveAskMode === 'copy';
      const jobs: { threadId: Id | null; messageId: Id; what: string }[] = [];
      const failures: Failure[] = [];
      const named = s.moveAskThreadId;
      const done = { moveAsk: false, moveAskMode: 'move', dropAskTarget: null, moveAskThreadId: null } as const;
      if (named !== null) {
        // A right-clicked or dragged thread: that one, whatever is open.
        const row = rowOfThread(named);
        if (row) jobs.push({ threadId: named, messageId: row.lastMessageId, what: subjectOf(row, named) });
        else failures.push({ threadId: named, what: `#${named}`, error: '会话已不在当前页' });
      } else if (s.multiSelectedIds.length > 0) {
        for (const threadId of s.multiSelectedIds) {
          const row = rowOfThread(threadId);
          if (row) jobs.push({ threadId, messageId: row.lastMessageId, what: subjectOf(row, threadId) });
          else failures.push({ threadId, what: `#${threadId}`, error: '会话已不在当前页' });
        }
      } else if (s.message?.record) {
        const rec = s.message.record;
        jobs.push({ threadId: s.selectedThreadId, messageId: rec.id, what: rec.subject || '(无主题)' });
      } else {
        set(done);
        return;
      }
      if (drop) set({ dropAskTarget: null });
      const total = jobs.length + failures.length;
      for (const job of jobs) {
        try {
          if (copy) await api.copyMessage(job.messageId, targetFolderId);
          else await api.moveMessage(job.messageId, targetFolderId);
        } catch (e) {
          failures.push({ threadId: job.threadId, what: job.what, error: errorText(e) });
        }
      }
      if (named !== null) {
        // The picked threads and the open message were not part of it.
        set(done);
        closeReaderIf(new Set(jobs.map((j) => j.messageId)));
      } else {
        set({ ...done, multiSelectedIds: [], shiftAnchor: null });
        get().closeMessage();
      }
      get().showToast(failures.length > 0 ? 'folder.movePartial' : copy ? 'folder.copied' : 'folder.moved');
      await reload();
      reportFailures(failures, total);
    },

    async runJunkMove() {
      const s = get();
      const kind = s.junkAskKind;
      if (kind === null) return;
      const target = s.folders.find((f) => f.specialUse === (kind === 'junk' ? 'junk' : 'inbox'));
      const close = { junkAskKind: null, junkAsk: false, unjunkAsk: false, junkAskThreadId: null } as const;
      if (!target) {
        get().showToast('folder.junkMissing');
        set(close);
        return;
      }
      const threadIds =
        s.multiSelectedIds.length > 0
          ? [...s.multiSelectedIds]
          : s.junkAskThreadId !== null
            ? [s.junkAskThreadId]
            : s.message && s.selectedThreadId !== null
              ? [s.selectedThreadId]
              : [];
      const inTrash = selectedRole(s) === 'trash';
      const strict = inTrash || kind === 'unjunk';
      const folderId = s.selectedFolderId;
      const failures: Failure[] = [];
      let lastError: string | null = null;
      let offline = 0;

      for (const threadId of threadIds) {
        const row = rowOfThread(threadId);
        const what = subjectOf(row, threadId);
        // The thread's messages by id: those in the folder shown.
        let messages: MessageDto[];
        try {
          const list = arrayAnswer<MessageDto>('list_thread_messages', await api.listThreadMessages(threadId, 0, THREAD_READ_LIMIT));
          messages = list.filter((m) => m && typeof m.id === 'number');
        } catch (e) {
          failures.push({ threadId, what, error: (lastError = errorText(e)) });
          continue;
        }
        let chosen = messages.filter((m) => m.folderId === folderId);
        if (inTrash) {
          if (chosen.length === 0) {
            failures.push({ threadId, what, error: (lastError = JUNK_NOT_IN_TRASH_TEXT) });
            continue;
          }
        } else {
          if (!row) {
            failures.push({ threadId, what, error: '会话已不在当前页' });
            continue;
          }
          if (chosen.length === 0) {
            const latest = messages.find((m) => m.id === row.lastMessageId);
            chosen = [latest ?? ({ id: row.lastMessageId, flags: row.flags } as MessageDto)];
          }
        }
        for (const m of chosen) {
          try {
            await api.moveMessage(m.id, target.id);
          } catch (e) {
            if (strict) {
              failures.push({ threadId, what, error: (lastError = errorText(e)) });
              continue;
            }
            // Out of reach: marked deleted here, on its current flags, and
            // the mark goes to the server with the next synchronisation.
            try {
              await api.setMessageFlags(m.id, (Number(m.flags) || 0) | FLAG_DELETED);
              offline++;
            } catch (e2) {
              failures.push({ threadId, what, error: (lastError = errorText(e2)) });
            }
          }
        }
      }

      const hadMessage = get().message !== null;
      set({ ...close, multiSelectedIds: [], shiftAnchor: null });
      if (hadMessage) get().closeMessage();
      if (failures.length > 0) {
        get().showError(lastError ?? JUNK_FAILED_TEXT);
        await reload();
        if (threadIds.length > 1) reportFailures(failures, threadIds.length);
        return;
      }
      get().showToast(offline > 0 ? 'toolbar.junkMarkedOffline' : 'folder.junkMoved');
      await reload();
    },

    async sendAllOutboxes() {
      try {
        for (const a of get().accounts) await api.processOutbox(a.id, 100);
        get().showToast('toolbar.sendDone');
      } catch (e) {
        get().showError(e);
      }
    },
  };
};

