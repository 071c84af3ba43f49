// The toolbar's buttons, one row each: the stored id (the row's name), the
// label's key, the 14-pixel line icon (a 24-unit grid), what it needs to be
// enabled, and what it does. The ids' type, the list the settings offer, the
// icons, the labels and the actions all come from this table, so a button is
// added in one place and one without a piece does not compile.

import type { ComponentChildren } from 'preact';
import type { DictKey } from '../../lib/i18n';
import { actions, appStore, type AppState } from '../../lib/store';
import { DEFAULT_TOOLBAR } from '../../lib/store/settings';
import { FLAG_SEEN } from '../../lib/store/slices/threads';
import { focusSearchBox } from '../thread-list/SearchBox';
import {
  composeFromOpen,
  composeNew,
  deleteSelectionOrOpen,
  markBit,
  receiveSelected,
  toggleStarFromOpen,
} from './mail-commands';
import { printMessage } from './print';

export interface ToolbarButtonSpec {
  readonly label: DictKey;
  readonly icon: ComponentChildren;
  // nothing: always enabled (but see buttonDisabled); message: the open
  // message; messageOrPicked: the open message or a multi-selection.
  readonly needs: 'nothing' | 'message' | 'messageOrPicked';
  readonly run: () => void;
}

function printOpen(): void {
  const s = appStore.getState();
  if (s.message) void printMessage(s.message.record.id, s.theme);
}

export const TOOLBAR_BUTTONS = {
  receive: {
    label: 'toolbar.receive',
    icon: <path d="M12 4v11m0 0-4-4m4 4 4-4M5 19h14" />,
    needs: 'nothing',
    run: receiveSelected,
  },
  receiveAll: {
    label: 'toolbar.receiveAll',
    icon: (
      <>
        <path d="M4 12a8 8 0 0 1 14-5.3M20 12a8 8 0 0 1-14 5.3" />
        <path d="M18 3v4h-4M6 21v-4h4" />
      </>
    ),
    needs: 'nothing',
    run: () => void actions().syncAllAccounts(),
  },
  compose: {
    label: 'toolbar.compose',
    icon: <path d="M4 20h4L19 9l-4-4L4 16v4zM14 6l4 4" />,
    needs: 'nothing',
    run: composeNew,
  },
  reply: {
    label: 'toolbar.reply',
    icon: <path d="M10 8 5 12l5 4M5 12h9a5 5 0 0 1 5 5v1" />,
    needs: 'message',
    run: () => composeFromOpen('reply'),
  },
  replyAll: {
    label: 'toolbar.replyAll',
    icon: <path d="M12 8l-5 4 5 4M7 8l-5 4 5 4M7 12h8a5 5 0 0 1 5 5v1" />,
    needs: 'message',
    run: () => composeFromOpen('replyAll'),
  },
  forward: {
    label: 'toolbar.forward',
    icon: <path d="m14 8 5 4-5 4M19 12h-9a5 5 0 0 0-5 5v1" />,
    needs: 'message',
    run: () => composeFromOpen('forward'),
  },
  delete: {
    label: 'toolbar.delete',
    icon: <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6" />,
    needs: 'messageOrPicked',
    run: deleteSelectionOrOpen,
  },
  junk: {
    label: 'toolbar.junk',
    icon: (
      <>
        <circle cx="12" cy="12" r="8" />
        <path d="m6.5 6.5 11 11" />
      </>
    ),
    needs: 'messageOrPicked',
    run: () => actions().setJunkAsk('junk'),
  },
  searchFocus: {
    label: 'toolbar.searchFocus',
    icon: (
      <>
        <circle cx="11" cy="11" r="6" />
        <path d="m20 20-4.5-4.5" />
      </>
    ),
    needs: 'nothing',
    run: focusSearchBox,
  },
  send: {
    label: 'toolbar.send',
    icon: <path d="M4 12 20 4l-4 16-4-7-8-1zM12 13l8-9" />,
    needs: 'nothing',
    run: () => void actions().sendAllOutboxes(),
  },
  print: {
    label: 'toolbar.print',
    icon: <path d="M7 9V4h10v5M7 17H5v-8h14v8h-2M7 14h10v6H7z" />,
    needs: 'message',
    run: printOpen,
  },
  moveTo: {
    label: 'toolbar.moveTo',
    icon: <path d="M3 7h6l2 2h10v10H3zM12 14h6m-2-2 2 2-2 2" />,
    needs: 'message',
    run: () => actions().setMoveAsk(true, 'move'),
  },
  starred: {
    label: 'toolbar.starred',
    icon: <path d="m12 4 2.5 5 5.5.8-4 3.9.9 5.5-4.9-2.6-4.9 2.6.9-5.5-4-3.9 5.5-.8z" />,
    needs: 'message',
    run: toggleStarFromOpen,
  },
  markRead: {
    label: 'toolbar.markRead',
    icon: (
      <>
        <path d="M3 8l9 6 9-6" />
        <path d="M3 8v10h18V8l-9-5z" />
      </>
    ),
    needs: 'message',
    run: () => markBit(FLAG_SEEN, true),
  },
  markUnread: {
    label: 'toolbar.markUnread',
    icon: <path d="M3 6h18v12H3zM3 6l9 7 9-7" />,
    needs: 'message',
    run: () => markBit(FLAG_SEEN, false),
  },
} as const satisfies Record<string, ToolbarButtonSpec>;

export type ToolbarButton = keyof typeof TOOLBAR_BUTTONS;

// Every button, in the order the settings list them.
export const TOOLBAR_IDS = Object.keys(TOOLBAR_BUTTONS) as readonly ToolbarButton[];

// The first start's buttons are the settings' default; each must be a row.
DEFAULT_TOOLBAR satisfies readonly ToolbarButton[];

// The stored ids the toolbar knows; others are not shown.
export const isToolbarButton = (id: string): id is ToolbarButton => Object.hasOwn(TOOLBAR_BUTTONS, id);

export function buttonDisabled(id: ToolbarButton, s: AppState): boolean {
  const { needs } = TOOLBAR_BUTTONS[id];
  const open = s.message !== null;
  const picked = s.multiSelectedIds.length > 0;
  if (needs === 'message' && !open) return true;
  if (needs === 'messageOrPicked' && !open && !picked) return true;
  if ((id === 'receive' || id === 'receiveAll') && s.syncActive) return true;
  if (id === 'receiveAll' && s.accounts.length === 0) return true;
  return false;
}
