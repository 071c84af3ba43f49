// Toasts live 2.2 seconds: on a loaded machine a test can look after one
// has gone. The recorder, run in the page before its scripts, keeps every
// toast text shown, and a test waits until the one it expects was among them.

import type { TestPage } from './browser';

export const TOAST_RECORDER = `
window.__toasts = [];
new MutationObserver(() => {
  for (const el of document.querySelectorAll('[role="status"]')) {
    const text = el.textContent || '';
    if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
  }
}).observe(document, { subtree: true, childList: true, characterData: true });
`;

// Waits until the text has been shown as a toast since the last call.
export async function sawToast(t: TestPage, text: string): Promise<void> {
  await t.page.waitForFunction((want) => {
    const seen = (window as unknown as { __toasts: string[] }).__toasts;
    const at = seen.lastIndexOf(want);
    if (at < 0) return false;
    seen.splice(0, at + 1);
    return true;
  }, text);
}

// The texts shown so far, for a test that checks a toast did not come.
export const toastsSeen = (t: TestPage) => t.page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts.slice());
