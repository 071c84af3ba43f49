// What the toolbar, the keyboard and the command palette do: one function
// per action over the store, so that the three ways to an action agree.

import { forwardSeed, replyAllSeed, replySeed, type ComposeSeed } from '../../lib/compose';
import { actions, appStore, type AppState } from '../../lib/store';
import { FLAG_DELETED, FLAG_FLAGGED } from '../../lib/store/slices/threads';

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
