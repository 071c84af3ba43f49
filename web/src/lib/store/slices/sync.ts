// Fetching mail: the runs the page starts, the progress it follows through
// "sync-event" and "sync-all-state", and the notifications of new mail and of
// failures. Nothing here runs on a timer: every run is a user or tray
// request.

import { api } from '../../api';
import { emit, listen, onSyncAllState, onSyncEvents, type Unlisten } from '../../events';
import { translate } from '../../i18n';
import {
  onSyncAllState as progressAfterState,
  onSyncEvent as progressAfterEvent,
  PROGRESS_ASK,
  PROGRESS_STATE,
  SYNC_START,
  type ProgressAnswer,
} from '../../sync-progress';
import type { Id, SyncAllStatePayload, SyncEventPayload } from '../../types';
import { currentWindow, notifications } from '../../window';
import { techText } from '../../errors';
import type { SyncHuman } from '../fields';
import type { SliceCreator } from '../types';

export const SYNC_EVENTS_KEPT = 200;
export const FAILURE_NOTE_CHARS = 120;

export interface SyncActions {
  // Registers the page's subscriptions to "sync-event" and "sync-all-state"
  // for the page's life, and answers the fetch-progress page's question of
  // where the run is; a refused subscription is dropped silently. Resolves,
  // once the native side has answered each, with the function that ends
  // them all (for a start that failed).
  subscribeSyncEvents(): Promise<Unlisten>;
  // One run over one account (a sync_all_sequential run with one id).
  syncAccount(accountId: Id): Promise<void>;
  // One run over every account, in the order of `accounts`.
  syncAllAccounts(): Promise<void>;
  // What the page does with each event; exposed for the subscriptions.
  applySyncEvent(payload: unknown): void;
  // The events of one delivery, in order: the store ends as after each in
  // turn, but is set once.
  applySyncEvents(payloads: readonly unknown[]): void;
  applySyncAllState(payload: unknown): void;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const text = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

// The progress text of one event: kind, " · " and the folder when there is
// one, a blank and the detail, trimmed.
export function progressText(p: Pick<SyncEventPayload, 'kind' | 'folder' | 'detail'>): string {
  const folder = p.folder ? ` · ${p.folder}` : '';
  return `${text(p.kind)}${folder} ${text(p.detail)}`.trim();
}

export function nextHuman(prev: SyncHuman, p: SyncEventPayload): SyncHuman {
  const base: SyncHuman = { ...prev, accountId: p.accountId ?? null, detail: text(p.detail) };
  switch (p.kind) {
    case 'Started':
      return { ...base, kind: 'connecting', folder: null };
    case 'FolderSynced':
      return { ...base, kind: 'folder', folder: p.folder ?? null };
    case 'MessageFetched':
      return { ...base, kind: 'folder', folder: p.folder ?? prev.folder };
    case 'Cancelled':
      return { ...base, kind: 'cancelled' };
    default:
      return base;
  }
}

// The new-mail notification, through the web view's own interface: nothing
// when it is missing or not granted; every failure is ignored.
async function notifyNewMail(n: number, lang: string): Promise<void> {
  try {
    const N = globalThis.Notification;
    if (typeof N !== 'function') return;
    if (N.permission === 'default' && (await N.requestPermission()) !== 'granted') return;
    if (N.permission !== 'granted') return;
    const note = new N(translate(lang, 'notify.appTitle'), { body: translate(lang, 'notify.newMail', { n }) });
    note.onclick = () => {
      currentWindow.show().catch(() => {});
      currentWindow.setFocus().catch(() => {});
      note.close();
    };
  } catch {
    // No notification, no message.
  }
}

// The failure notification, through the framework, only while the main
// window is hidden in the tray.
async function notifyFailure(line: string): Promise<void> {
  try {
    if (await currentWindow.isVisible()) return;
    if (!(await notifications.isPermissionGranted()) && (await notifications.requestPermission()) !== 'granted')
      return;
    await notifications.notify('Orvan 收取失败', [...line].slice(0, FAILURE_NOTE_CHARS).join(''));
  } catch {
    // Ignored.
  }
}

export const syncActions: SliceCreator<SyncActions> = (set, get) => {
  // The run in progress: its new messages and its failure lines. Only one
  // run is active at a time, so two runs never mix here.
  let runNewCount = 0;
  let runFailures: string[] = [];
  // What the fetch-progress page shows after the events so far: it asks
  // for it when its window came too late for the run's first events.
  let progress = SYNC_START;

  const run = async (accountIds: Id[], single: Id | null) => {
    if (get().syncActive) return;
    runNewCount = 0;
    runFailures = [];
    progress = SYNC_START;
    const selectedAtStart = get().selectedAccountId;
    set({ syncActive: true, syncStatus: '', view: 'mail' });
    try {
      await api.syncAllSequential(accountIds);
    } catch (e) {
      runFailures = [];
      const tech = techText(e);
      set({
        syncActive: false,
        syncStatus: `收取失败：${tech}`,
        syncHuman: { ...get().syncHuman, kind: 'failed', folder: null, detail: tech, accountId: single },
      });
      get().showError(e);
      return;
    }
    const failures = runFailures.join('\n');
    runFailures = [];
    if (runNewCount > 0 && get().notifyOn && failures === '') void notifyNewMail(runNewCount, get().lang);
    if (failures !== '') {
      set({
        syncActive: false,
        syncStatus: `收取失败：${failures}`,
        syncHuman: { ...get().syncHuman, kind: 'failed', folder: null, detail: failures, accountId: single },
      });
      get().showError(`收取失败：${failures}`);
    } else {
      set({
        syncActive: false,
        syncStatus: single === null ? '全部收取完成' : '收取完成',
        syncHuman: { ...get().syncHuman, kind: 'done', folder: null, detail: '', accountId: single },
      });
    }
    const reloads: Promise<void>[] = [get().loadThreads(true)];
    if (single !== null && single === selectedAtStart)
      reloads.push(get().reloadFolders({ normalize: true, emptyOnFailure: true }));
    await Promise.all(reloads);
  };

  return {
    async subscribeSyncEvents() {
      const stops = await Promise.all([
        onSyncEvents((ps) => get().applySyncEvents(ps)).catch(() => undefined),
        onSyncAllState((p) => get().applySyncAllState(p)).catch(() => undefined),
        listen(PROGRESS_ASK, (question) => {
          if (!isObject(question) || typeof question.id !== 'string') return;
          const answer: ProgressAnswer = { ask: question.id, state: progress };
          emit(PROGRESS_STATE, answer).catch(() => {});
        }).catch(() => undefined),
      ]);
      return () => stops.forEach((stop) => stop?.());
    },

    applySyncEvent(payload) {
      get().applySyncEvents([payload]);
    },

    applySyncEvents(payloads) {
      const events = payloads.filter(isObject) as unknown as SyncEventPayload[];
      const last = events.at(-1);
      if (last === undefined) return;
      let human = get().syncHuman;
      for (const p of events) {
        progress = progressAfterEvent(progress, p);
        human = nextHuman(human, p);
      }
      set({
        syncStatus: progressText(last),
        syncHuman: human,
        syncEvents: [...get().syncEvents, ...events].slice(-SYNC_EVENTS_KEPT),
      });
    },

    applySyncAllState(payload) {
      if (!isObject(payload)) return;
      const p = payload as unknown as SyncAllStatePayload;
      progress = progressAfterState(progress, p);
      if (p.state === 'done') {
        const n = Number(p.pulledNew);
        if (Number.isFinite(n) && n > 0) runNewCount += n;
      } else if (p.state === 'failed') {
        const who = text(p.email) || `账号 ${text(p.accountId)}`;
        const line = `${who}：${text(p.detail)}`;
        runFailures.push(line);
        set({
          syncStatus: `收取失败：${line}`,
          syncHuman: { ...get().syncHuman, kind: 'failed', folder: null, detail: line, accountId: p.accountId ?? null },
        });
        void notifyFailure(line);
      }
    },

    syncAccount: (accountId) => run([accountId], accountId),
    syncAllAccounts: () => run(get().accounts.map((a) => a.id), null),
  };
};
