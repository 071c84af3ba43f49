// A menu at the pointer, kept inside the window: closed by Escape or by any
// pointer press, click, wheel, scroll or right-click outside it.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

interface MenuProps {
  x: number;
  y: number;
  // How far from the right and bottom edges the menu may start.
  room: { right: number; bottom: number };
  label: string;
  onClose: () => void;
  children: ComponentChildren;
}

export function ContextMenu({ x, y, room, label, onClose, children }: MenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const outside = (e: Event) => {
      if (!box.current?.contains(e.target as Node)) close.current();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        close.current();
      }
    };
    const events = ['pointerdown', 'click', 'wheel', 'scroll', 'contextmenu'] as const;
    // A later turn: the right-click that opened the menu is not "outside".
    const timer = setTimeout(() => events.forEach((ev) => document.addEventListener(ev, outside, true)));
    window.addEventListener('keydown', key, true);
    box.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    return () => {
      clearTimeout(timer);
      events.forEach((ev) => document.removeEventListener(ev, outside, true));
      window.removeEventListener('keydown', key, true);
    };
  }, []);
  const left = Math.max(0, Math.min(x, window.innerWidth - room.right));
  const top = Math.max(0, Math.min(y, window.innerHeight - room.bottom));
  return (
    <div ref={box} class="ctx-menu" role="menu" aria-label={label} style={{ left: `${left}px`, top: `${top}px` }}>
      {children}
    </div>
  );
}

interface ItemProps {
  onSelect: () => void;
  children: ComponentChildren;
  danger?: boolean;
}

export function MenuItem({ onSelect, children, danger }: ItemProps) {
  return (
    <button type="button" role="menuitem" class={`ctx-item ${danger ? 'ctx-danger' : ''}`} onClick={onSelect}>
      {children}
    </button>
  );
}
