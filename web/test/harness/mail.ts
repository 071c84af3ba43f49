// Opening the main page on the inbox of the fake's 20,000 threads, as the
// mail view's tests start.

import type { Harness, OpenOptions, TestPage } from './browser';

export const MAIL_VIEW = { width: 1400, height: 860 };

export async function openInbox(h: Harness, options: OpenOptions = {}): Promise<TestPage> {
  const t = await h.open('index.html', { viewport: MAIL_VIEW, ...options });
  await t.waitForCall('main_window_ready');
  // By its remote name: the label follows the page's language.
  await t.page.locator('.fp-row[title^="INBOX"]').click();
  await t.page.locator('.tl-row').first().waitFor();
  return t;
}
