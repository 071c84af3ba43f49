// Front-end errors go to the back end's "error-log.txt", never to the user.

import { api } from './api';

export const ERROR_LOG_LIMIT = 4000;

// Cut by characters, not UTF-16 units, so that a cut never splits a pair.
function firstChars(text: string, n: number): string {
  let out = '';
  let count = 0;
  for (const ch of text) {
    if (count++ === n) break;
    out += ch;
  }
  return out;
}

export function errorLogMessage(text: string, now: Date = new Date()): string {
  return `[${now.toISOString()}] ${firstChars(text, ERROR_LOG_LIMIT)}`;
}

// Not awaited; a failure to log is dropped.
export function writeFrontEndError(text: string): void {
  try {
    api.writeErrorLog(errorLogMessage(text)).catch(() => {});
  } catch {
    // No bridge: nothing to log to.
  }
}

function describe(value: unknown): { text: string; stack: string } {
  if (value instanceof Error) return { text: String(value), stack: value.stack ?? '' };
  let text: string;
  try {
    text = String(value);
  } catch {
    text = Object.prototype.toString.call(value);
  }
  return { text, stack: '' };
}

let installed = false;

export function installErrorCapture(): void {
  if (installed) return;
  installed = true;
  window.addEventListener('error', (event) => {
    const stack = event.error instanceof Error ? (event.error.stack ?? '') : '';
    writeFrontEndError(`[window.error] ${event.message}\n${stack}`);
  });
  window.addEventListener('unhandledrejection', (event) => {
    const { text, stack } = describe(event.reason);
    writeFrontEndError(`[unhandledrejection] ${text}\n${stack}`);
  });
}
