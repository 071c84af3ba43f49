// Opening a message in the reader window from the main page, at the size the
// reader window had last.

import { api } from '../../lib/api';
import { readStored } from '../../lib/storage';
import type { Id } from '../../lib/types';

export const READER_RECT_KEY = 'orvan.readerWin.rect';
export const DEFAULT_READER_SIZE = { width: 900, height: 680 } as const;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// The stored {w, h}, rounded and clamped; 900 x 680 when it is missing or
// unreadable.
export function readerWindowSize(stored: string | null): { width: number; height: number } {
  try {
    const rect: unknown = stored === null ? null : JSON.parse(stored);
    if (typeof rect === 'object' && rect !== null) {
      const { w, h } = rect as { w?: unknown; h?: unknown };
      if (typeof w === 'number' && typeof h === 'number' && Number.isFinite(w) && Number.isFinite(h))
        return { width: clamp(Math.round(w), 480, 2000), height: clamp(Math.round(h), 360, 1600) };
    }
  } catch {
    // The default size.
  }
  return { ...DEFAULT_READER_SIZE };
}

export function openReaderWindow(messageId: Id): void {
  const { width, height } = readerWindowSize(readStored(READER_RECT_KEY));
  api.openReaderWindow(messageId, width, height).catch((e) => console.error('open_reader_window failed:', e));
}

// The message id of the fragment "mid=<digits>"; 0 without one.
export function midOf(hash: string): Id {
  const m = /(?:^|[#&])mid=(\d+)/.exec(hash);
  return m ? Number(m[1]) : 0;
}
