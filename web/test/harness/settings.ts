// Opening the settings page of the main page in Chromium, and the small
// look-ups the settings tests share.

import type { Harness, OpenOptions, TestPage } from './browser';

export async function openSettings(h: Harness, options: OpenOptions = {}, tab?: string): Promise<TestPage> {
  const t = await h.open('index.html', options);
  await t.waitForCall('main_window_ready');
  await t.page.locator('.title-bar button', { hasText: '⚙' }).click();
  await t.page.locator('.settings-page').waitFor();
  if (tab) await t.page.getByRole('tab', { name: tab }).click();
  return t;
}

// The arguments of every call of a command, in order.
export async function argsOf(t: TestPage, cmd: string): Promise<Record<string, unknown>[]> {
  return (await t.calls(cmd)).map((c) => c.args);
}

// The last saved ui-config document.
export async function lastSaved(t: TestPage): Promise<Record<string, unknown>> {
  const saves = await t.calls('ui_config_set');
  const last = saves[saves.length - 1];
  if (!last) throw new Error('no ui_config_set call');
  return JSON.parse(String(last.args.json)) as Record<string, unknown>;
}

export const toastText = (t: TestPage) => t.nextToast();
