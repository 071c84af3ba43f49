// The settings page frame and the general, compose and advanced tabs in
// Chromium against the bridge fake.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness } from '../harness/browser';
import { lastSaved, openSettings } from '../harness/settings';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

describe('settings page frame', () => {
  it('opens on the general tab, forgets the tab when left, and goes back to mail', async () => {
    const t = await openSettings(h);
    const tabs = await t.page.getByRole('tab').allTextContents();
    assert.deepEqual(tabs, ['通用', '账号', '规则', '写信', '网络', '安全', '高级']);
    assert.equal(await t.page.locator('.settings-body').getAttribute('data-tab'), 'general');
    await t.page.getByRole('tab', { name: '网络' }).click();
    await t.page.getByRole('button', { name: '← 返回邮件' }).click();
    await t.page.locator('.settings-page').waitFor({ state: 'detached' });
    await t.page.locator('.title-bar button', { hasText: '⚙' }).click();
    assert.equal(await t.page.locator('.settings-body').getAttribute('data-tab'), 'general');
    assert.deepEqual(t.pageErrors, []);
    assert.deepEqual(t.consoleErrors, []);
    await t.close();
  });
});

describe('general tab', () => {
  it('stores the layout with an expanded reading pane in one save', async () => {
    const t = await openSettings(h);
    const layout = t.page.getByRole('group', { name: '阅读窗格' });
    await layout.getByRole('button', { name: '仅列表' }).click();
    await t.waitForCall('ui_config_set');
    assert.equal((await lastSaved(t)).readerLayout, 'list');
    await layout.getByRole('button', { name: '右侧' }).click();
    await t.waitForCall('ui_config_set', 2);
    const saved = await lastSaved(t);
    assert.equal(saved.readerLayout, 'right');
    assert.equal(saved.readerCollapsed, false);
    await t.close();
  });

  it('switches the language, which the tray follows', async () => {
    const t = await openSettings(h);
    await t.page.getByRole('group', { name: '语言' }).getByRole('button', { name: 'English' }).click();
    await t.page.getByRole('tab', { name: 'General' }).waitFor();
    await t.waitForCall('set_tray_language', 2);
    assert.deepEqual((await t.calls('set_tray_language'))[1]!.args, { lang: 'en' });
    assert.equal(await t.page.evaluate(() => localStorage.getItem('orvan.lang')), 'en');
    await t.close();
  });

  it('toolbar: arrows at the ends are disabled, hidden buttons show "—", all off stores an empty list, reset restores six', async () => {
    const t = await openSettings(h);
    const row = (id: string) => t.page.locator(`.toolbar-row[data-id="${id}"]`);
    assert.equal(await row('receiveAll').locator('.toolbar-pos').textContent(), '1');
    assert.equal(await row('receiveAll').getByRole('button', { name: /上移/ }).isDisabled(), true);
    assert.equal(await row('junk').getByRole('button', { name: /下移/ }).isDisabled(), true);
    assert.equal(await row('print').locator('.toolbar-pos').textContent(), '—');
    assert.equal(await row('print').locator('.toolbar-arrows').count(), 0);

    await row('compose').getByRole('button', { name: /上移/ }).click();
    await t.waitForCall('ui_config_set');
    assert.deepEqual((await lastSaved(t)).buttons, ['compose', 'receiveAll', 'reply', 'forward', 'delete', 'junk']);

    for (const id of ['compose', 'receiveAll', 'reply', 'forward', 'delete', 'junk'])
      await row(id).getByRole('switch').click();
    await t.waitForCall('ui_config_set', 7);
    assert.deepEqual((await lastSaved(t)).buttons, []);
    await t.page.getByRole('button', { name: '恢复默认', exact: true }).last().click();
    await t.waitForCall('ui_config_set', 8);
    assert.deepEqual((await lastSaved(t)).buttons, ['receiveAll', 'compose', 'reply', 'forward', 'delete', 'junk']);
    await t.close();
  });

  it('toolbar: a stored id no button has neither counts in the positions nor is saved again', async () => {
    const t = await openSettings(h, { answers: { ui_config_get: { value: JSON.stringify({ buttons: ['bogus', 'reply'] }) } } });
    const row = (id: string) => t.page.locator(`.toolbar-row[data-id="${id}"]`);
    assert.equal(await row('reply').locator('.toolbar-pos').textContent(), '1');
    await row('print').getByRole('switch').click();
    await t.waitForCall('ui_config_set');
    assert.deepEqual((await lastSaved(t)).buttons, ['reply', 'print']);
    await t.close();
  });

  it('accent colour: the last choice counts, the reset button goes with the colour', async () => {
    const t = await openSettings(h);
    const primary = () => t.page.evaluate(() => document.documentElement.style.getPropertyValue('--c-primary'));
    await t.page.getByRole('button', { name: '#16a34a' }).click();
    await t.page.getByRole('button', { name: '#7c3aed' }).click();
    assert.equal(await primary(), '#7c3aed');
    assert.equal(await t.page.evaluate(() => localStorage.getItem('orvan.customPrimary')), '#7c3aed');
    const card = t.page.getByRole('region', { name: '主题色' });
    await card.getByRole('button', { name: '恢复默认' }).click();
    assert.equal(await primary(), '#2563eb');
    assert.equal(await card.getByRole('button', { name: '恢复默认' }).count(), 0);
    await t.close();
  });

  const notifyCases = [
    { name: 'no notification facility', answer: { error: 'not allowed: notification:is_permission_granted' }, disabled: true, note: '当前环境不支持桌面通知' },
    { name: 'permission granted', answer: { value: true }, disabled: false, note: '收到新邮件时在桌面显示通知' },
  ];
  for (const c of notifyCases)
    it(`notifications: ${c.name}`, async () => {
      const t = await openSettings(h, { answers: { 'notification:is_permission_granted': c.answer } });
      const card = t.page.getByRole('region', { name: '通知' });
      await card.getByText(c.note).waitFor();
      assert.equal(await card.getByRole('switch').isDisabled(), c.disabled);
      await t.close();
    });

  it('notifications: turning on asks for permission and shows a refusal', async () => {
    const t = await openSettings(h, {
      answers: {
        'notification:is_permission_granted': { value: false },
        'notification:request_permission': { value: 'denied' },
      },
      // The switch starts off.
    });
    const card = t.page.getByRole('region', { name: '通知' });
    await card.getByRole('switch').click(); // off
    await card.getByRole('switch').click(); // on again: asks
    await card.getByText('通知权限已被拒绝').waitFor();
    assert.equal((await t.calls('notification:request_permission')).length, 1);
    await t.close();
  });

  it('about: a data folder given on the command line is the portable mode with its origin', async () => {
    const t = await openSettings(h, {
      answers: {
        app_info: {
          value: {
            dataDir: '/srv/mail-data',
            portable: true,
            dataMode: 'explicit',
            migratedFrom: '/home/user/.local/share/Orvan',
            dataNote: null,
            keystoreKind: 'windows-dpapi',
            apiVersion: 'orvan-core 0.6.0',
            schemaVersion: 1,
          },
        },
      },
    });
    const card = t.page.getByRole('region', { name: '关于' });
    await card.getByText('/srv/mail-data · 便携模式（--data-dir / OrvanData）').waitFor();
    await card.getByText('数据已迁移 ← /home/user/.local/share/Orvan').waitFor();
    await t.close();
  });
});

describe('compose and advanced tabs', () => {
  it('stores the signature when the field is left', async () => {
    const t = await openSettings(h, { storage: { 'orvan.signature': '旧签名' } }, '写信');
    const field = t.page.locator('textarea');
    assert.equal(await field.inputValue(), '旧签名');
    await field.fill('林文\n产品部');
    assert.equal(await t.page.evaluate(() => localStorage.getItem('orvan.signature')), '旧签名');
    await t.page.getByRole('tab', { name: '写信' }).click();
    assert.equal(await t.page.evaluate(() => localStorage.getItem('orvan.signature')), '林文\n产品部');
    await t.close();
  });

  it('reading switches save their setting', async () => {
    const t = await openSettings(h, {}, '高级');
    await t.page.getByRole('switch', { name: '始终以纯文本阅读' }).click();
    await t.waitForCall('ui_config_set');
    assert.equal((await lastSaved(t)).plainTextRead, true);
    await t.page.getByRole('switch', { name: '打开即标为已读' }).click();
    await t.waitForCall('ui_config_set', 2);
    assert.equal((await lastSaved(t)).markReadOnOpen, false);
    await t.close();
  });
});
