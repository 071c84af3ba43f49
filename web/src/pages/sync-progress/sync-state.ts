// The fetch-progress page's state and how the two fetch events change it.
// The page is loaded once and kept from run to run.

import type { SyncAllStatePayload, SyncEventPayload } from '../../lib/types';

export interface SyncPageState {
  current: SyncAllStatePayload | null;
  finished: boolean;
  summary: string;
  folder: string | null;
  count: number;
  cancelling: boolean;
}

export const SYNC_START: SyncPageState = {
  current: null,
  finished: false,
  summary: '',
  folder: null,
  count: 0,
  cancelling: false,
};

export function onSyncAllState(state: SyncPageState, payload: SyncAllStatePayload): SyncPageState {
  const next = { ...state, current: payload };
  if (payload.state === 'running') {
    // An account starts: its own counters start afresh, and a summary left
    // from an earlier run in this window gives way to the new run.
    return { ...next, folder: null, count: 0, cancelling: false, finished: false, summary: '' };
  }
  if (payload.state === 'all_done') return { ...next, finished: true, summary: payload.detail ?? '' };
  return next;
}

export function onSyncEvent(state: SyncPageState, event: SyncEventPayload): SyncPageState {
  if (!state.current || event.accountId !== state.current.accountId) return state;
  switch (event.kind) {
    case 'MessageFetched':
      return { ...state, count: state.count + 1, folder: event.folder ?? state.folder };
    case 'FolderSynced':
      return { ...state, folder: event.folder ?? state.folder };
    case 'Cancelled':
      return { ...state, cancelling: true };
    default:
      return state;
  }
}

export function progressPercent(state: SyncPageState): number {
  if (state.finished) return 100;
  const p = state.current;
  if (!p) return 0;
  const step = p.state === 'done' ? 1 : 0.5;
  return Math.round(((p.index + step) / Math.max(p.total, 1)) * 100);
}

const FAILED_HEAD = /^(\d+) 个账号收取失败：/;

// "N 个账号收取失败：a；b" -> N and the entries; another text counts 0 and
// is split whole.
export function summaryParts(summary: string): { failed: number; lines: string[] } {
  const match = FAILED_HEAD.exec(summary);
  const failed = match ? Number(match[1]) : 0;
  const rest = match ? summary.slice(match[0].length) : summary;
  return { failed, lines: rest.split('；').filter((piece) => piece !== '') };
}
