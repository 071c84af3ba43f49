// The per-account access lock of the folder pane. It only hides the
// account's folders in this pane on this machine; it protects no data.

import { readStored, writeStored } from '../../lib/storage';
import type { Id } from '../../lib/types';

export const LOCK_MIN_CHARS = 4;

export const lockKey = (accountId: Id) => `orvan.lock.${accountId}`;

// h = 5381, then h = h * 33 + c for each UTF-16 unit, wrapped to 32 bits;
// "h" and the unsigned value in lower-case hexadecimal.
export function lockHash(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) | 0;
  return `h${(h >>> 0).toString(16)}`;
}

export const storedLock = (accountId: Id) => readStored(lockKey(accountId));
export const setLock = (accountId: Id, text: string) => writeStored(lockKey(accountId), lockHash(text));
export const removeLock = (accountId: Id) => writeStored(lockKey(accountId), null);
