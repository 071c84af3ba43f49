// The window's keyboard shortcuts. Ctrl also means the command key. Keys
// that are letters or symbols act only when the focus is not in a text
// field, so that typing never runs an action; nothing acts behind an open
// form or dialog, which take their own keys. Enter on a focused control is
// the control's own; the keys that walk the thread list act only in the mail
// view.

import { actions, appStore } from '../../lib/store';
import { FLAG_SEEN } from '../../lib/store/slices/threads';
import { OPEN_PALETTE_EVENT } from '../../pages/main/TitleBar';
import { focusSearchBox } from '../thread-list/SearchBox';
import { composeNew, quickCompose, toggleStarOfSelection } from './mail-commands';

export function isTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

// A control that Enter acts on by itself: a button, a link, a check box or
// anything that says it is one. Enter there is the control's, never the
// window's.
const CONTROL_ROLES = new Set([
  'button',
  'link',
  'checkbox',
  'radio',
  'switch',
  'tab',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'option',
  'treeitem',
]);

export function isControl(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== 'string') return false;
  if (isTextField(el)) return true;
  const tag = el.tagName;
  if (tag === 'BUTTON' || tag === 'SUMMARY' || (tag === 'A' && el.hasAttribute('href'))) return true;
  return CONTROL_ROLES.has(el.getAttribute('role') ?? '');
}

// Ctrl with a key; answers whether it was one of the window's.
function ctrlShortcut(e: KeyboardEvent): boolean {
  if (e.altKey) return false;
  const a = actions();
  const key = e.key.toLowerCase();
  if (key === 'n') composeNew();
  else if (key === ',') a.setView('settings');
  else if (key === '\\') a.toggleSidebar();
  // The palette, as the top bar's button and the palette's hint say.
  else if (key === 'k') window.dispatchEvent(new Event(OPEN_PALETTE_EVENT));
  else if (key === 'f' && appStore.getState().view === 'mail') focusSearchBox();
  else if (/^[1-9]$/.test(key)) {
    const n = Number(key);
    void a.selectAccount(n === 1 ? null : (appStore.getState().accounts[n - 2]?.id ?? null));
  } else return false;
  return true;
}

function plainShortcut(e: KeyboardEvent): boolean {
  const s = appStore.getState();
  const a = actions();
  const key = e.key;
  const multi = s.multiSelectedIds.length >= 2;
  const open = s.message !== null;
  // The keys that walk the thread list act only where the list is shown.
  const list = s.view === 'mail';
  switch (key) {
    case 'j':
    case 'ArrowDown':
      if (!list) return false;
      void a.openAdjacentThread(1);
      return true;
    case 'k':
    case 'ArrowUp':
      if (!list) return false;
      void a.openAdjacentThread(-1);
      return true;
    case 'Enter':
      if (!list || isControl(e.target)) return false;
      void a.openSelectedThread();
      return true;
    case 'c':
    case 'C':
      composeNew();
      return true;
    case 'r':
    case 'R':
      if (!open) return false;
      quickCompose('reply');
      return true;
    case 'f':
    case 'F':
      if (!open) return false;
      quickCompose('forward');
      return true;
    case 'Escape':
      if (s.view === 'settings') a.setView('mail');
      else a.closeMessage();
      return true;
    case 'e':
      if (!multi) return false;
      a.setMoveAsk(true, 'move');
      return true;
    case '#':
      if (!multi) return false;
      a.setBatchDeleteAsk(true);
      return true;
    case '!':
      if (!multi) return false;
      a.setJunkAsk('junk');
      return true;
    case 's':
    case 'S':
      if (!multi) return false;
      toggleStarOfSelection();
      return true;
    case 'u':
    case 'U':
      if (!multi) return false;
      void a.markSelectedFlag(FLAG_SEEN, false);
      return true;
    default:
      return false;
  }
}

export function onWindowKey(e: KeyboardEvent): void {
  if (e.defaultPrevented) return;
  const s = appStore.getState();
  // A form or a dialog is open: it takes the keys.
  if (s.composeOpen || s.wizardOpen || s.err || document.querySelector('.overlay')) return;
  let handled: boolean;
  if (e.key === 'F5') {
    void actions().loadThreads(true);
    handled = true;
  } else if (e.ctrlKey || e.metaKey) {
    handled = ctrlShortcut(e);
  } else if (e.altKey || isTextField(e.target)) {
    handled = false;
  } else {
    handled = plainShortcut(e);
  }
  if (handled) e.preventDefault();
}

export function installShortcuts(): () => void {
  window.addEventListener('keydown', onWindowKey);
  return () => window.removeEventListener('keydown', onWindowKey);
}
