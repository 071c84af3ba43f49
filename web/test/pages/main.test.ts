// The main page in Chromium against the bridge fake: the start-up sequence,
// the layout, the error paths and the screenshots of every language and theme.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness, type TestPage } from '../harness/browser';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const order = async (t: TestPage) => (await t.calls()).map((c) => c.cmd);

async function booted(t: TestPage) {
  await t.waitForCall('main_window_ready');
}

describe('main page start-up', () => {
  it('loads its first data, then marks the boot log, tells the splash and asks to be shown', async () => {
    const t = await h.open('index.html');
    await booted(t);
    const cmds = await order(t);
    const at = (cmd: string) => cmds.indexOf(cmd);
    assert.ok(at('app_info') < at('list_accounts'));
    assert.ok(at('list_accounts') < at('ui_config_get'));
    assert.ok(at('ui_config_get') < at('boot_marker'));
    assert.ok(at('boot_marker') < at('main_window_ready'));
    assert.deepEqual((await t.calls('boot_marker'))[0]!.args, { stage: 'main_ready' });
    const emitted = await t.emitted();
    assert.deepEqual(emitted, [{ event: 'boot-stage', payload: 'folders_ready' }]);
    const emitCall = cmds.lastIndexOf('event:emit');
    assert.ok(at('boot_marker') < emitCall && emitCall < at('main_window_ready'));
    assert.deepEqual((await t.calls('set_tray_language'))[0]!.args, { lang: 'zh' });
    for (const event of ['sync-event', 'sync-all-state', 'tray-fetch-all', 'tray-fetch-new', 'tray-compose-new'])
      assert.ok((await t.listening()).includes(event), event);
    assert.deepEqual(t.pageErrors, []);
    assert.deepEqual(t.consoleErrors, []);
    await t.close();
  });

  it('sends its first reads before it builds the page', async () => {
    const t = await h.open('index.html');
    await booted(t);
    for (const cmd of ['app_info', 'list_accounts', 'ui_config_get', 'master_password_mode'])
      assert.equal((await t.calls(cmd))[0]!.rootFilled, false, cmd);
    // The answers are applied to the page once it is built.
    await t.page.getByText('v0.6.0').waitFor();
    await t.close();
  });

  it('shows the version badge and one fetch button per account', async () => {
    const t = await h.open('index.html');
    await booted(t);
    await t.page.getByText('v0.6.0').waitFor();
    assert.equal(await t.page.locator('.account-btn').count(), 2);
    assert.equal(await t.page.locator('.account-btn').first().textContent(), '⇄ 林文');
    assert.equal(await t.page.locator('.account-btn').nth(1).textContent(), '⇄ ops@example.org');
    await t.page.locator('.account-btn').first().click();
    assert.deepEqual((await t.waitForCall('sync_all_sequential')).args, { accountIds: [1] });
    await t.close();
  });

  it('starts the reader application on a reader fragment, without the boot sequence', async () => {
    const t = await h.open('index.html', { label: 'reader-win', hash: 'win=reader&mid=12' });
    await t.page.locator('.reader-app').waitFor({ state: 'attached' });
    assert.equal(await t.page.locator('.title-bar').count(), 0);
    assert.deepEqual((await t.calls('main_window_ready')).length, 0);
    await t.close();
  });

  it('a first load that never answers still brings the window up', async () => {
    const t = await h.open('index.html', { answers: { app_info: { never: true } }, clock: true });
    await t.page.clock.runFor(16_000);
    await t.waitForCall('main_window_ready');
    await t.page.locator('.title-bar').waitFor();
    await t.close();
  });
});

describe('main page errors', () => {
  it('sends an uncaught error and an unhandled rejection to the error log', async () => {
    const t = await h.open('index.html');
    await booted(t);
    await t.page.evaluate(() => {
      setTimeout(() => {
        throw new Error('boom in a timer');
      });
      void Promise.reject(new Error('rejected quietly'));
    });
    await t.waitForCall('write_error_log', 2);
    const messages = (await t.calls('write_error_log')).map((c) => String(c.args.message));
    const stamp = /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] /;
    assert.ok(messages.every((m) => stamp.test(m)), messages.join('\n'));
    assert.ok(messages.some((m) => m.includes('[window.error] Uncaught Error: boom in a timer')), messages.join('\n'));
    assert.ok(messages.some((m) => m.includes('[unhandledrejection] Error: rejected quietly')), messages.join('\n'));
    await t.close();
  });

  it('shows a failed start in the error dialog, with the technical text on request, and stays usable', async () => {
    const t = await h.open('index.html', { answers: { list_accounts: { error: '协议层: 连接超时 (timeout)' } } });
    const dialog = t.page.getByRole('alertdialog');
    await dialog.waitFor();
    assert.match((await dialog.textContent()) ?? '', /连接超时：请检查服务器地址、端口与网络。/);
    assert.equal(await t.page.locator('.error-tech').count(), 0);
    await dialog.getByText('技术详情').click();
    assert.equal(await t.page.locator('.error-tech').textContent(), '协议层: 连接超时 (timeout)');
    await t.screenshot('main-error-dialog-zh-light');
    await t.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The start-up still ends, and the page still answers.
    await t.waitForCall('main_window_ready');
    await t.page.getByRole('button', { name: '☾' }).click();
    await t.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await t.close();
  });

  it('takes answers of the wrong shape as failures', async () => {
    const t = await h.open('index.html', {
      answers: { list_accounts: { value: { accounts: 'not a list' } }, list_threads: { value: 'garbage' } },
    });
    await t.page.getByRole('alertdialog').waitFor();
    await t.waitForCall('main_window_ready');
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });

  it('gives defaults for damaged or hostile settings in local storage', async () => {
    const t = await h.open('index.html', {
      storage: { 'orvan.lang': '{"__proto__":1}', 'orvan.theme': 'Dark', 'orvan.customPrimary': 'red;}</style>' },
    });
    await booted(t);
    assert.equal(await t.page.evaluate(() => document.documentElement.dataset.theme), 'light');
    assert.equal(
      await t.page.evaluate(() => document.documentElement.style.getPropertyValue('--c-primary')),
      '#2563eb',
    );
    assert.deepEqual((await t.calls('set_tray_language'))[0]!.args, { lang: 'zh' });
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });
});

describe('main page layout', () => {
  it('suppresses the browser menu except in text fields', async () => {
    const t = await h.open('index.html');
    await booted(t);
    const prevented = await t.page.evaluate(() => {
      const input = document.createElement('input');
      document.body.append(input);
      const fire = (el: Element) => !el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
      return [fire(document.querySelector('.title-bar')!), fire(input)];
    });
    assert.deepEqual(prevented, [true, false]);
    await t.close();
  });

  it('drags the reader pane wider up to its limit, and collapses it on a click', async () => {
    const t = await h.open('index.html', { viewport: { width: 1600, height: 900 } });
    await booted(t);
    const resizer = t.page.locator('.resizer');
    const box = (await resizer.boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await t.page.mouse.move(x, y);
    await t.page.mouse.down();
    await t.page.mouse.move(x - 500, y, { steps: 5 });
    await t.page.mouse.up();
    assert.equal(await t.page.locator('.reader-pane').evaluate((el) => (el as HTMLElement).style.width), '900px');
    const saved = await t.waitForCall('ui_config_set');
    assert.equal(JSON.parse(String(saved.args.json)).readerWidth, 900);

    const box2 = (await resizer.boundingBox())!;
    await t.page.mouse.click(box2.x + box2.width / 2, box2.y + box2.height / 2);
    await t.page.locator('.expand-strip').waitFor();
    assert.equal(await t.page.locator('.reader-pane').count(), 0);
    const collapsed = await t.waitForCall('ui_config_set', 2);
    assert.equal(JSON.parse(String(collapsed.args.json)).readerCollapsed, true);
    await t.page.locator('.expand-strip').click();
    await t.page.locator('.reader-pane').waitFor();
    await t.close();
  });
});

describe('main page screenshots', () => {
  for (const lang of ['zh', 'zh-TW', 'en'])
    for (const theme of ['light', 'dark'])
      it(`${lang} ${theme}`, async () => {
        const t = await h.open('index.html', { storage: { 'orvan.lang': lang, 'orvan.theme': theme } });
        await booted(t);
        await t.page.getByText('v0.6.0').waitFor();
        assert.equal(await t.page.evaluate(() => document.documentElement.dataset.theme), theme);
        assert.deepEqual((await t.calls('set_tray_language'))[0]!.args, { lang });
        await t.screenshot(`main-${lang}-${theme}`);
        await t.close();
      });
});
