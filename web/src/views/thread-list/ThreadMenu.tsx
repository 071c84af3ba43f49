// The thread menu: reply, forward, read and star marks, move, copy, junk and
// delete, on the multi-selection when there is one, else on the thread that
// was right-clicked.

import { ContextMenu, MenuItem } from '../../components/ContextMenu';
import { api } from '../../lib/api';
import { forwardSeed, replySeed } from '../../lib/compose';
import { useT } from '../../lib/i18n/context';
import { actions, appStore, type AppState } from '../../lib/store';
import { objectAnswer } from '../../lib/store/checks';
import { FLAG_DELETED, FLAG_FLAGGED, FLAG_SEEN, isUnreadRow, selectedRole } from '../../lib/store/slices/threads';
import type { Id, MessageViewDto, ThreadSummaryDto } from '../../lib/types';

export interface ThreadMenuAt {
  row: ThreadSummaryDto;
  x: number;
  y: number;
}

// The mail actions the menu runs. They belong to the mail-actions slice; a
// store without one of them leaves its item out.
interface MailMenuActions {
  markFlag(messageId: Id, bit: number, on: boolean): Promise<void>;
  markSelectedFlag(bit: number, on: boolean): Promise<void>;
  setMoveAsk(open: boolean, mode?: 'move' | 'copy', threadId?: Id): void;
  setJunkAsk(kind: 'junk' | 'unjunk' | null, threadId?: Id): void;
  deleteMessageById(messageId: Id, flags: number, toastKey: string): Promise<void>;
}

type MenuStore = AppState & Partial<MailMenuActions>;

const ROOM = { right: 148, bottom: 160 };

async function composeFrom(row: ThreadSummaryDto, mode: 'reply' | 'forward'): Promise<void> {
  try {
    const message = objectAnswer<MessageViewDto>('get_message', await api.getMessage(row.lastMessageId));
    actions().openCompose(mode === 'reply' ? replySeed(message.record) : forwardSeed(message.record));
  } catch (e) {
    actions().showError(e);
  }
}

export function ThreadMenu({ at, onClose }: { at: ThreadMenuAt; onClose: () => void }) {
  const t = useT();
  const s = appStore.getState() as MenuStore;
  const role = selectedRole(s);
  const multi = s.multiSelectedIds.length > 0;
  const byId = new Map(s.threads.map((r) => [r.threadId, r]));
  const targets = multi
    ? s.multiSelectedIds.map((id) => byId.get(id)).filter((r): r is ThreadSummaryDto => r !== undefined)
    : [at.row];
  const unread = targets.map((r) => isUnreadRow(s, r, role));
  const starred = targets.map((r) => (Number(r.flags) & FLAG_FLAGGED) !== 0);

  const run = (fn: () => unknown) => () => {
    onClose();
    void fn();
  };
  const mark = (bit: number, on: boolean) =>
    run(() => (multi ? s.markSelectedFlag?.(bit, on) : s.markFlag?.(at.row.lastMessageId, bit, on)));

  const canMark = multi ? s.markSelectedFlag !== undefined : s.markFlag !== undefined;
  // Without picked threads the dialogs are for this row, not the open message.
  const forRow = multi ? undefined : at.row.threadId;
  const junkKind = role === 'junk' ? 'unjunk' : 'junk';

  return (
    <ContextMenu x={at.x} y={at.y} room={ROOM} label="thread" onClose={onClose}>
      <MenuItem onSelect={run(() => composeFrom(at.row, 'reply'))}>↩ {t('ctx.reply')}</MenuItem>
      <MenuItem onSelect={run(() => composeFrom(at.row, 'forward'))}>➦ {t('ctx.forward')}</MenuItem>
      {canMark && unread.some(Boolean) && <MenuItem onSelect={mark(FLAG_SEEN, true)}>👁 {t('mark.read')}</MenuItem>}
      {canMark && !unread.every(Boolean) && <MenuItem onSelect={mark(FLAG_SEEN, false)}>🚫 {t('mark.unread')}</MenuItem>}
      {canMark && !starred.every(Boolean) && (
        <MenuItem onSelect={mark(FLAG_FLAGGED, true)}>
          <span class="star-gold">★</span> {t('mark.star')}
        </MenuItem>
      )}
      {canMark && starred.some(Boolean) && <MenuItem onSelect={mark(FLAG_FLAGGED, false)}>★ {t('mark.unstar')}</MenuItem>}
      {s.setMoveAsk && (
        <>
          <MenuItem onSelect={run(() => s.setMoveAsk?.(true, 'move', forRow))}>📁 {t('mark.moveToFolder')}</MenuItem>
          <MenuItem onSelect={run(() => s.setMoveAsk?.(true, 'copy', forRow))}>📄 {t('mark.copyToFolder')}</MenuItem>
        </>
      )}
      {s.setJunkAsk && (
        <MenuItem onSelect={run(() => s.setJunkAsk?.(junkKind, at.row.threadId))}>
          {junkKind === 'unjunk' ? `↩ ${t('ctx.unjunk')}` : `🚫 ${t('toolbar.junk')}`}
        </MenuItem>
      )}
      {s.deleteMessageById && (
        <MenuItem
          danger
          onSelect={run(() =>
            s.deleteMessageById?.(at.row.lastMessageId, Number(at.row.flags) | FLAG_DELETED, 'toolbar.deletedNote'),
          )}
        >
          🗑 {t('ctx.delete')}
        </MenuItem>
      )}
    </ContextMenu>
  );
}
