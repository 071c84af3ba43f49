// The fetch-progress page's state and how the two fetch events change it.
// The page is loaded once and kept from run to run. The main page keeps the
// same state beside its own, to tell the fetch-progress page where a run is
// when that page comes too late for the run's first events.

import type { SyncAllStatePayload, SyncEventPayload } from './types';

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

// The fetch-progress window is built by the run it shows, and a short run
// can end before the window's page listens: the events sent before that never
// reach it. So the page asks, once it listens, and the main page, which
// follows every run for its life, answers with the state the page would have
// reached. Events reach every window in the order they were sent, the
// question included; the answer holds exactly the events sent before the
// question, and the page puts on top of it what it saw after its question.
export const PROGRESS_ASK = 'sync-progress-ask';
export const PROGRESS_STATE = 'sync-progress-state';

export interface ProgressQuestion {
  id: string;
}

export interface ProgressAnswer {
  ask: string;
  state: SyncPageState;
}

type Step = (state: SyncPageState) => SyncPageState;

// What the page shows, and, while its question is out, what to put on top of
// the answer: the events after the question passed and the user's own steps.
export interface ProgressFollow {
  shown: SyncPageState;
  asking: { id: string; passed: boolean; after: Step[] } | null;
}

export const FOLLOW_START: ProgressFollow = { shown: SYNC_START, asking: null };

// Past this many steps without an answer the page stops waiting for one and
// follows the events alone: no main page answers, and the list must not grow
// with every message of a long run.
export const MAX_STEPS_AWAITING_ANSWER = 2000;

function step(follow: ProgressFollow, change: Step, always: boolean): ProgressFollow {
  const shown = change(follow.shown);
  const asking = follow.asking;
  if (!asking || !(always || asking.passed)) return { ...follow, shown };
  if (asking.after.length >= MAX_STEPS_AWAITING_ANSWER) return { shown, asking: null };
  return { shown, asking: { ...asking, after: [...asking.after, change] } };
}

export const followAllState = (f: ProgressFollow, p: SyncAllStatePayload) =>
  step(f, (s) => onSyncAllState(s, p), false);
export const followEvent = (f: ProgressFollow, p: SyncEventPayload) => step(f, (s) => onSyncEvent(s, p), false);

// The user's cancel: the main page knows nothing of it, so it goes on top of
// any answer.
export const followCancel = (f: ProgressFollow) =>
  step(f, (s) => (s.current && !s.finished ? { ...s, cancelling: true } : s), true);

export const followAsking = (f: ProgressFollow, id: string): ProgressFollow => ({
  ...f,
  asking: { id, passed: false, after: [] },
});

// A question came by: from here on the events are not in the answer.
export function followQuestion(f: ProgressFollow, payload: unknown): ProgressFollow {
  if (!f.asking || !isObject(payload) || payload.id !== f.asking.id) return f;
  return { ...f, asking: { ...f.asking, passed: true } };
}

export function followAnswer(f: ProgressFollow, payload: unknown): ProgressFollow {
  if (!f.asking || !isObject(payload) || payload.ask !== f.asking.id) return f;
  const answered = progressStateFrom(payload.state);
  if (!answered) return f;
  return { shown: f.asking.after.reduce((s, change) => change(s), answered), asking: null };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

// The answer comes from another page: take only a state of the right shape.
function progressStateFrom(v: unknown): SyncPageState | null {
  if (!isObject(v)) return null;
  const { current, finished, summary, folder, count, cancelling } = v;
  if (current !== null && !isObject(current)) return null;
  if (typeof finished !== 'boolean' || typeof cancelling !== 'boolean' || typeof summary !== 'string') return null;
  if (folder !== null && typeof folder !== 'string') return null;
  if (typeof count !== 'number' || !Number.isFinite(count)) return null;
  return { current: current as SyncAllStatePayload | null, finished, summary, folder, count, cancelling };
}
