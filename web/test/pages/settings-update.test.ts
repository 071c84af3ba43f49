// The update card in Chromium against the bridge fake: checks by hand and by
// timer, offers, and an update driven by a scripted sequence of
// "update-progress" and "update-result" events.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness, type TestPage } from '../harness/browser';
import { argsOf, lastSaved, openSettings, toastText } from '../harness/settings';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const OFFER = { version: '0.7.0', notes: '更快的搜索\n修复若干问题', url: 'https://example.com/dl/orvan-0.7.0', forced: false, minVersion: '' };
const card = (t: TestPage) => t.page.locator('.update-card');
const checkButton = (t: TestPage) => card(t).getByRole('button', { name: '检查更新' });

describe('update checks', () => {
  it('with no earlier check, the automatic check runs 3 seconds after the page opens', async () => {
    const t = await h.open('index.html', { clock: true });
    await t.waitForCall('main_window_ready');
    // From here the page's time moves only when the test says so.
    await t.page.clock.pauseAt(Date.now() + 60_000);
    await t.page.locator('.title-bar button', { hasText: '⚙' }).click();
    await t.page.clock.runFor(2_500);
    assert.equal((await t.calls('check_update')).length, 0);
    await t.page.clock.runFor(1_000);
    await t.waitForCall('check_update');
    await card(t).getByText('✓ 已是最新版本').waitFor();
    assert.ok(Number(await t.page.evaluate(() => localStorage.getItem('orvan.updater.lastCheckAt'))) > 0);
    await t.close();
  });

  it('a check 10 minutes ago with a 24-hour interval waits; automatic checking off arms nothing', async () => {
    const t = await openSettings(h, {
      clock: true,
      initScript: `localStorage.setItem('orvan.updater.lastCheckAt', String(Date.now() - 600000));`,
    });
    await t.page.clock.runFor(3_600_000);
    assert.equal((await t.calls('check_update')).length, 0);
    await card(t).getByRole('switch').click();
    assert.equal(await t.page.evaluate(() => localStorage.getItem('orvan.updater.auto')), '0');
    await t.page.clock.runFor(24 * 3_600_000);
    assert.equal((await t.calls('check_update')).length, 0);
    await t.close();
  });

  it('a failed check says so and still counts as a check', async () => {
    const t = await openSettings(h, { answers: { check_update: { error: 'io: connection refused' } } });
    await checkButton(t).click();
    await card(t).getByText('✕ 暂时无法检查更新').waitFor();
    assert.ok(Number(await t.page.evaluate(() => localStorage.getItem('orvan.updater.lastCheckAt'))) > 0);
    await t.close();
  });

  const skipped = [
    { name: 'a skipped version comes back unforced: told, not offered', forced: false, upgrade: 0, later: 0 },
    { name: 'a skipped version comes back forced: offered with the forced note', forced: true, upgrade: 1, later: 0 },
  ];
  for (const c of skipped)
    it(c.name, async () => {
      const t = await openSettings(h, {
        storage: { 'orvan.updater.ignored': '0.7.0', 'orvan.updater.auto': '0' },
        answers: { check_update: { value: { ...OFFER, forced: c.forced, minVersion: '0.6.5' } } },
      });
      await checkButton(t).click();
      await card(t).getByText('↑ 发现新版本 v0.7.0').waitFor();
      assert.equal(await card(t).getByRole('button', { name: '立即升级到 v0.7.0' }).count(), c.upgrade);
      assert.equal(await card(t).getByRole('button', { name: '稍后' }).count(), c.later);
      assert.equal(await card(t).getByText('当前版本低于最低支持版本 0.6.5，必须升级').count(), c.forced ? 1 : 0);
      await t.close();
    });

  it('ignoring an offer stores the version and drops the offer', async () => {
    const t = await openSettings(h, { storage: { 'orvan.updater.auto': '0' }, answers: { check_update: { value: OFFER } } });
    await checkButton(t).click();
    await card(t).getByText('更快的搜索').waitFor();
    await card(t).getByRole('button', { name: '忽略此版本' }).click();
    assert.equal(await card(t).getByRole('button', { name: /立即升级/ }).count(), 0);
    assert.equal(await t.page.evaluate(() => localStorage.getItem('orvan.updater.ignored')), '0.7.0');
    await t.close();
  });
});

describe('an update run', () => {
  async function start(t: TestPage) {
    await checkButton(t).click();
    await card(t).getByRole('button', { name: '立即升级到 v0.7.0' }).click();
    await t.waitForCall('perform_update');
    await t.waitForListening('update-progress');
  }

  it('follows the progress events and ends in a failure with the manual download', async () => {
    const t = await openSettings(h, {
      storage: { 'orvan.updater.auto': '0' },
      answers: { check_update: { value: OFFER }, perform_update: { never: true } },
    });
    await start(t);
    await card(t).getByRole('button', { name: '正在升级…' }).waitFor();
    await card(t).getByText('正在准备…').waitFor();
    const num = card(t).locator('.progress-num');
    const fill = card(t).locator('.progress-fill');
    assert.equal(await num.textContent(), '0%');

    await t.emit('update-progress', { phase: 'check', percent: null, message: '正在获取更新清单…' });
    await card(t).getByText('正在获取更新清单…').waitFor();
    assert.equal(await num.textContent(), '…');
    assert.equal(await fill.evaluate((el) => (el as HTMLElement).style.width), '0%');

    await t.emit('update-progress', { phase: 'download', percent: 1.2, message: '正在下载 1%' });
    await card(t).getByText('正在下载 1%').waitFor();
    assert.equal(await fill.evaluate((el) => (el as HTMLElement).style.width), '3%');
    await t.emit('update-progress', { phase: 'download', percent: 42.6, message: '正在下载 43%\n已下载 4.2 MB' });
    await card(t).getByText(/已下载 4.2 MB/).waitFor();
    assert.equal(await num.textContent(), '43%');

    await t.emit('update-result', { ok: false, phase: 'verify_manifest', message: '更新包地址不在白名单（https://evil.example/x）', manualFallback: true });
    await card(t).getByText('✕ 更新包地址不在白名单（https://evil.example/x）').waitFor();
    assert.equal(await card(t).locator('.progress').count(), 0);
    await card(t).getByRole('button', { name: '手动下载' }).click();
    await t.waitForCall('open_external');
    assert.deepEqual((await argsOf(t, 'open_external'))[0], { url: OFFER.url });
    assert.equal(await card(t).getByRole('button', { name: '立即升级到 v0.7.0' }).isDisabled(), false);
    await t.close();
  });

  it('a successful run shows 100% and its message', async () => {
    const t = await openSettings(h, {
      storage: { 'orvan.updater.auto': '0' },
      answers: { check_update: { value: OFFER }, perform_update: { never: true } },
    });
    await start(t);
    await t.emit('update-progress', { phase: 'swap', percent: 96, message: '正在替换程序文件…' });
    await t.emit('update-result', { ok: true, phase: 'done', message: '升级完成，即将重启', manualFallback: false });
    await card(t).getByText('升级完成，即将重启').waitFor();
    assert.equal(await card(t).locator('.progress-num').textContent(), '100%');
    await t.close();
  });

  it('a refused perform_update gives the buttons back after 500 ms; a failure without fallback offers no download', async () => {
    const t = await openSettings(h, {
      storage: { 'orvan.updater.auto': '0' },
      answers: { check_update: { value: OFFER }, perform_update: { error: '更新已在进行' } },
    });
    await start(t);
    await card(t).getByRole('button', { name: '立即升级到 v0.7.0' }).waitFor();
    await t.emit('update-result', { ok: false, phase: 'check', message: '清单版本 0.6.0 未高于当前 0.6.0（防降级拒绝）', manualFallback: false });
    await card(t).getByText(/防降级拒绝/).waitFor();
    assert.equal(await card(t).getByRole('button', { name: '手动下载' }).count(), 0);
    await t.close();
  });

  it('a request refused before any run began shows the answer, and only then', async () => {
    const t = await openSettings(h, {
      storage: { 'orvan.updater.auto': '0' },
      answers: {
        check_update: { value: OFFER },
        perform_update: { error: 'check|已有一个更新正在进行，本次更新请求已拒绝' },
      },
    });
    await start(t);
    await card(t).getByText('✕ 已有一个更新正在进行，本次更新请求已拒绝', { exact: true }).waitFor();
    assert.equal(await card(t).getByRole('button', { name: '立即升级到 v0.7.0' }).isDisabled(), false);
    assert.equal(await card(t).getByRole('button', { name: '手动下载' }).count(), 0);
    assert.equal(await card(t).getByText('正在准备…').count(), 0);

    // A run that failed told its reason through "update-result" before its
    // answer: that reason stays.
    const failed = '更新包 SHA256 与清单不符（清单 a 实际 b），已删除可疑文件';
    await t.page.evaluate(() => window.__fake!.answer('perform_update', { error: 'x', held: true }));
    await card(t).getByRole('button', { name: '立即升级到 v0.7.0' }).click();
    await t.waitForCall('perform_update', 2);
    await t.emit('update-result', { ok: false, phase: 'verify_file', message: failed, manualFallback: true });
    await t.release('perform_update');
    await card(t).getByText(`✕ ${failed}`).waitFor();
    await new Promise((r) => setTimeout(r, 800));
    assert.equal(await card(t).getByText(`✕ ${failed}`).count(), 1);
    assert.equal(await card(t).getByRole('button', { name: '手动下载' }).count(), 1);
    await t.close();
  });

  it('leaving the settings page ends the subscriptions', async () => {
    const t = await openSettings(h, { storage: { 'orvan.updater.auto': '0' } });
    await t.waitForListening('update-result');
    await t.page.getByRole('button', { name: '← 返回邮件' }).click();
    await t.page.waitForFunction(() => !window.__fake!.listening().includes('update-result'));
    await t.close();
  });
});

describe('check interval', () => {
  it('an hour of 5 is refused with a note and saved as 0; the units give the interval', async () => {
    const t = await openSettings(h);
    const hour = card(t).getByLabel('小时');
    await hour.fill('5');
    await card(t).getByLabel('天').focus();
    assert.equal(await toastText(t), '小时只能填 6 或 12');
    assert.equal(await hour.inputValue(), '0');
    await card(t).getByLabel('天').fill('0');
    await card(t).getByLabel('周').focus();
    await t.waitForCall('ui_config_set', 2);
    assert.equal((await lastSaved(t)).updateCheckIntervalHours, 24);
    await card(t).getByLabel('周').fill('1');
    await card(t).getByLabel('年').focus();
    await t.waitForCall('ui_config_set', 3);
    assert.equal((await lastSaved(t)).updateCheckIntervalHours, 168);
    await card(t).getByLabel('年').fill('2');
    await card(t).getByLabel('月').focus();
    await t.waitForCall('ui_config_set', 4);
    assert.equal((await lastSaved(t)).updateCheckIntervalHours, 8760);
    await t.close();
  });
});
