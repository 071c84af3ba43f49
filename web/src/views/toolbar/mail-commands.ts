// What the toolbar, the keyboard and the command palette do: one function
// per action over the store, so that the three ways to an action agree.

import { forwardSeed, replyAllSeed, replySeed, type ComposeSeed } from '../../lib/compose';
import { actions, appStore, type AppState } from '../../lib/store';
import { TOOLBAR_IDS } from '../../lib/store/settings';
import { FLAG_DELETED, FLAG_FLAGGED, FLAG_SEEN } from '../../lib/store/slices/threads';
import { focusSearchBox } from '../thread-list/SearchBox';
import { printMessage } from './print';

export type ToolbarButton =
  | 'receive'
  | 'receiveAll'
  | 'compose'
  | 'reply'
  | 'replyAll'
  | 'forward'
  | 'delete'
  | 'junk'
  | 'searchFocus'
  | 'send'
  | 'print'
  | 'moveTo'
  | 'starred'
  | 'markRead'
  | 'markUnread';

// Buttons that act on the open message.
const NEEDS_MESSAGE: ReadonlySet<ToolbarButton> = new Set([
  'reply',
  'replyAll',
  'forward',
  'delete',
  'junk',
  'print',
  'moveTo',
  'starred',
  'markRead',
  'markUnread',
]);
// Of those, the ones a multi-selection is enough for.
const MULTI_ENOUGH: ReadonlySet<ToolbarButton> = new Set(['delete', 'junk']);

// The stored ids the toolbar knows; others are not shown.
export const isToolbarButton = (id: string): id is ToolbarButton => TOOLBAR_IDS.includes(id);

export function buttonDisabled(id: ToolbarButton, s: AppState): boolean {
  const open = s.message !== null;
  const multi = s.multiSelectedIds.length > 0;
  if (NEEDS_MESSAGE.has(id) && !open && !(MULTI_ENOUGH.has(id) && multi)) return true;
  if ((id === 'receive' || id === 'receiveAll') && s.syncActive) return true;
  if (id === 'receiveAll' && s.accounts.length === 0) return true;
  return false;
}

const state = () => appStore.getState();
const ownAddresses = () => state().accounts.map((a) => a.email);

export function composeNew(): void {
  actions().openCompose();
}

export function composeFromOpen(kind: 'reply' | 'replyAll' | 'forward'): void {
  const record = state().message?.record;
  if (!record) return;
  const seed =
    kind === 'reply' ? replySeed(record) : kind === 'replyAll' ? replyAllSeed(record, ownAddresses()) : forwardSeed(record);
  actions().openCompose(seed);
}

// The r and f keys: the seed's addresses, subject and quote only, without
// the source message (no offer of its attachments); a reply still names the
// message it answers.
export function quickCompose(kind: 'reply' | 'forward'): void {
  const record = state().message?.record;
  if (!record) return;
  const full = kind === 'reply' ? replySeed(record) : forwardSeed(record);
  const seed: ComposeSeed = {
    accountId: full.accountId,
    to: full.to,
    subject: full.subject,
    quote: full.quote,
    ...(full.inReplyTo === undefined ? {} : { inReplyTo: full.inReplyTo }),
  };
  actions().openCompose(seed);
}

// The open message's thread row, when the page shows it.
function openRow(s: AppState) {
  return s.threads.find((t) => t.threadId === s.selectedThreadId);
}

// Sets or clears a bit on the multi-selection, else on the open thread.
export function markBit(bit: number, on: boolean): void {
  const s = state();
  if (s.multiSelectedIds.length > 0) {
    void actions().markSelectedFlag(bit, on);
    return;
  }
  const row = openRow(s);
  if (row) void actions().markFlag(row.lastMessageId, bit, on);
}

// The star goes on unless the open message has one.
export function toggleStarFromOpen(): void {
  const flags = Number(state().message?.record?.flags) || 0;
  markBit(FLAG_FLAGGED, (flags & FLAG_FLAGGED) === 0);
}

// The s key on a multi-selection: on when any selected thread has no star.
export function toggleStarOfSelection(): void {
  const s = state();
  const rows = s.threads.filter((t) => s.multiSelectedIds.includes(t.threadId));
  const anyUnstarred = rows.some((r) => (Number(r.flags) & FLAG_FLAGGED) === 0);
  void actions().markSelectedFlag(FLAG_FLAGGED, anyUnstarred);
}

export function deleteSelectionOrOpen(): void {
  const s = state();
  if (s.multiSelectedIds.length > 0) {
    actions().setBatchDeleteAsk(true);
    return;
  }
  const id = s.message?.record?.id;
  if (id !== undefined) void actions().markMessage(id, FLAG_DELETED, 'toolbar.deletedNote');
}

export function receiveSelected(): void {
  const id = state().selectedAccountId;
  if (id === null) actions().showToast('toolbar.receiveNone');
  else void actions().syncAccount(id);
}

export function runToolbarButton(id: ToolbarButton): void {
  const a = actions();
  switch (id) {
    case 'receive':
      return receiveSelected();
    case 'receiveAll':
      return void a.syncAllAccounts();
    case 'compose':
      return composeNew();
    case 'reply':
    case 'replyAll':
    case 'forward':
      return composeFromOpen(id);
    case 'delete':
      return deleteSelectionOrOpen();
    case 'junk':
      return a.setJunkAsk('junk');
    case 'searchFocus':
      return focusSearchBox();
    case 'send':
      return void a.sendAllOutboxes();
    case 'print': {
      const s = state();
      if (s.message) void printMessage(s.message.record.id, s.theme);
      return;
    }
    case 'moveTo':
      return a.setMoveAsk(true, 'move');
    case 'starred':
      return toggleStarFromOpen();
    case 'markRead':
      return markBit(FLAG_SEEN, true);
    case 'markUnread':
      return markBit(FLAG_SEEN, false);
  }
}
