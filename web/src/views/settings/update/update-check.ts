// What a finished update check shows, and when the automatic check runs.
// Pure functions, so that the card and its tests share them.

import type { UpdateInfoDto } from '../../../lib/types';

export type CheckStatus = 'idle' | 'ok' | 'avail' | 'fail';

export interface CheckOutcome {
  offer: UpdateInfoDto | null;
  status: CheckStatus;
  // The version the banner names ("avail" only).
  version: string | null;
}

export const STORE_AUTO = 'orvan.updater.auto';
export const STORE_IGNORED = 'orvan.updater.ignored';
export const STORE_LAST_CHECK = 'orvan.updater.lastCheckAt';

export const FIRST_CHECK_DELAY_MS = 3_000;
export const MIN_CHECK_DELAY_MS = 1_000;
const HOUR_MS = 3_600_000;

// A version the user skipped is told about but not offered, unless the
// update is forced.
export function checkOutcome(answer: UpdateInfoDto | null, ignored: string): CheckOutcome {
  if (answer && typeof answer.version === 'string' && answer.version !== '') {
    if (answer.forced === true || answer.version !== ignored)
      return { offer: answer, status: 'avail', version: answer.version };
    return { offer: null, status: 'avail', version: answer.version };
  }
  return { offer: null, status: 'ok', version: null };
}

// The stored time of the last check; 0 when absent or not a number.
export function lastCheckAt(stored: string | null): number {
  if (stored === null || stored.trim() === '') return 0;
  const n = Number(stored);
  return Number.isFinite(n) ? n : 0;
}

// How long from `now` until the automatic check runs.
export function autoCheckDelay(last: number, now: number, intervalHours: number): number {
  const period = Math.max(1, intervalHours) * HOUR_MS;
  if (last === 0 || now - last >= period) return FIRST_CHECK_DELAY_MS;
  return Math.max(MIN_CHECK_DELAY_MS, last + period - now);
}

// The width of the progress bar in percent: 0 when unknown, else 3 to 100.
export function barWidth(percent: number | null): number {
  if (percent === null || !Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(3, percent));
}
