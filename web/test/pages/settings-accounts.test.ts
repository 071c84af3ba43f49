// The accounts tab and the account wizard in Chromium against the bridge
// fake: presets, the connection test and its errors, adding, a new password
// and removal.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness, type TestPage } from '../harness/browser';
import { argsOf, openSettings, toastText } from '../harness/settings';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

async function openWizard(answers = {}): Promise<TestPage> {
  const t = await openSettings(h, { answers }, '账号');
  await t.page.locator('.add-account').click();
  await t.page.locator('.wizard').waitFor();
  return t;
}

const field = (t: TestPage, label: string) => t.page.locator('.wizard').getByLabel(label, { exact: true });
const ports = (t: TestPage) => t.page.locator('.wizard').getByLabel('Port', { exact: true });

async function fillLogin(t: TestPage, email = 'me@qq.com', secret = 'app-code') {
  await field(t, '邮箱地址').fill(email);
  await field(t, '密码或授权码').fill(secret);
}

describe('account wizard', () => {
  it('fills a preset, and "custom" empties the hosts and resets the ports, keeping the rest', async () => {
    const t = await openWizard();
    assert.equal(await field(t, 'IMAP 服务器').inputValue(), 'imap.qq.com');
    await t.page.getByRole('button', { name: '163 邮箱' }).click();
    assert.equal(await field(t, 'SMTP 服务器').inputValue(), 'smtp.163.com');
    await t.page.locator('.guide-box', { hasText: '网易邮箱' }).waitFor();
    await fillLogin(t);
    await ports(t).first().fill('143');
    await t.page.getByRole('button', { name: '自定义' }).click();
    assert.equal(await field(t, 'IMAP 服务器').inputValue(), '');
    assert.equal(await field(t, 'SMTP 服务器').inputValue(), '');
    assert.deepEqual([await ports(t).first().inputValue(), await ports(t).last().inputValue()], ['993', '465']);
    assert.equal(await field(t, '邮箱地址').inputValue(), 'me@qq.com');
    assert.equal(await t.page.locator('.guide-box').count(), 0);
    await t.page.getByText('密码/授权码以每用户密钥加密保存（密钥存于系统密钥环，或权限 0600 的密钥文件）；整个邮件库以 SQLCipher 加密').waitFor();
    await t.close();
  });

  it('a test without address or secret asks for them and calls nothing', async () => {
    const t = await openWizard();
    await field(t, '邮箱地址').fill('me@qq.com');
    await t.page.getByRole('button', { name: /测试连接/ }).click();
    await t.page.getByText('请先填写邮箱地址与密码/授权码').waitFor();
    assert.equal((await t.calls('test_connection')).length, 0);
    await t.close();
  });

  it('tests both servers with the fields as typed and shows each outcome', async () => {
    const t = await openWizard({
      test_connection: {
        value: { imapOk: true, smtpOk: false, imapDetail: 'IMAP 登录成功（imap.qq.com:993）', smtpDetail: 'smtp.qq.com:465：认证失败: 535 Login failed' },
      },
    });
    await fillLogin(t, ' me@qq.com', 'p w ');
    await t.page.getByRole('button', { name: /测试连接/ }).click();
    await t.page.locator('.test-result.good', { hasText: 'IMAP 连接成功 IMAP 登录成功（imap.qq.com:993）' }).waitFor();
    const bad = t.page.locator('.test-result.bad');
    assert.equal(await bad.textContent(), 'SMTP 连接失败 smtp.qq.com:465：认证失败: 535 Login failed');
    assert.equal(await bad.getAttribute('title'), 'smtp.qq.com:465：认证失败: 535 Login failed');
    assert.deepEqual((await argsOf(t, 'test_connection'))[0], {
      input: {
        imapHost: 'imap.qq.com', imapPort: 993, smtpHost: 'smtp.qq.com', smtpPort: 465,
        security: 'tls', email: ' me@qq.com', secret: 'p w ', authType: 'app_password',
      },
    });
    await t.close();
  });

  // Refusals of the back end, each shown in the error dialog's technical text.
  const refusals = [
    { name: 'a host with a space', host: 'imap qq.com', port: '993', error: 'imap_host 须为 ASCII 主机名（国际化域名请填写 xn-- 形式）' },
    { name: 'a port out of range', host: 'imap.qq.com', port: '70000', error: 'imap_port 越界（1~65535）: 70000' },
    { name: 'a port that is no number', host: 'imap.qq.com', port: 'abc', error: 'invalid args `input` for command `test_connection`: invalid type: null, expected i64' },
  ];
  for (const c of refusals)
    it(`a test with ${c.name} shows the back end's refusal`, async () => {
      const t = await openWizard({ test_connection: { error: c.error } });
      await fillLogin(t);
      await field(t, 'IMAP 服务器').fill(c.host);
      await ports(t).first().fill(c.port);
      await t.page.getByRole('button', { name: /测试连接/ }).click();
      const dialog = t.page.getByRole('alertdialog');
      await dialog.waitFor();
      await dialog.getByText('技术详情').click();
      assert.equal(await t.page.locator('.error-tech').textContent(), c.error);
      const sent = (await argsOf(t, 'test_connection'))[0]!.input as Record<string, unknown>;
      assert.equal(sent.imapHost, c.host);
      assert.equal(sent.imapPort, c.port === 'abc' ? null : Number(c.port));
      await t.close();
    });

  it('adding asks for the servers, then stores the account, selects it and fetches it', async () => {
    const t = await openWizard();
    await fillLogin(t);
    await t.page.getByRole('button', { name: '自定义' }).click();
    await t.page.getByRole('button', { name: /添加/ }).last().click();
    await t.page.getByText('请补全邮箱地址、密码/授权码与服务器地址').waitFor();
    assert.equal((await t.calls('add_account')).length, 0);

    await field(t, 'IMAP 服务器').fill('mail.example.com');
    await field(t, 'SMTP 服务器').fill('mail.example.com');
    await field(t, '同步天数').fill('0');
    await t.page.getByText('首次同步最近 0 天的邮件，之后只收取新邮件。').waitFor();
    await t.page.getByRole('button', { name: /添加/ }).last().click();
    await t.waitForCall('sync_all_sequential');
    assert.deepEqual((await argsOf(t, 'add_account'))[0], {
      cfg: {
        provider: 'imap', authType: 'app_password', email: 'me@qq.com', displayName: null,
        // Two accounts exist: the third colour.
        color: '#16a34a',
        imapHost: 'mail.example.com', imapPort: 993, imapSecurity: 'tls',
        smtpHost: 'mail.example.com', smtpPort: 465, smtpSecurity: 'tls',
        syncWindowDays: 90,
      },
      secret: 'app-code',
    });
    assert.equal(await t.page.locator('.wizard').count(), 0);
    const after = (await t.calls()).map((c) => c.cmd);
    const added = after.indexOf('add_account');
    assert.ok(after.indexOf('list_accounts', added) > added);
    assert.deepEqual((await argsOf(t, 'list_folders')).at(-1), { accountId: 3 });
    assert.deepEqual((await argsOf(t, 'sync_all_sequential'))[0], { accountIds: [3] });
    await t.close();
  });

  // The account's address is its sender address: checked as compose checks
  // a recipient, before any command.
  for (const email of ['user01', 'me@', 'me@@qq.com', 'Me <me@qq.com>'])
    it(`refuses ${JSON.stringify(email)} as the address, naming it, and calls nothing`, async () => {
      const t = await openWizard();
      await fillLogin(t, email);
      for (const button of [/测试连接/, /添加/]) {
        await t.page.getByRole('button', { name: button }).last().click();
        await t.page.locator('.wizard-problem', { hasText: `邮箱地址无效：${email}` }).waitFor();
      }
      assert.equal((await t.calls('test_connection')).length, 0);
      assert.equal((await t.calls('add_account')).length, 0);
      await t.close();
    });

  it('a login the server refuses at the first fetch shows the login text', async () => {
    const t = await openWizard({ sync_all_sequential: { value: null, held: true } });
    await fillLogin(t);
    await t.page.getByRole('button', { name: /添加/ }).last().click();
    await t.waitForCall('sync_all_sequential');
    await t.emit('sync-all-state', {
      accountId: 3, email: 'me@qq.com', index: 0, total: 1, state: 'failed', pulledNew: 0,
      detail: '协议层: 认证失败: [AUTHENTICATIONFAILED] Authentication failed.',
    });
    await t.release('sync_all_sequential');
    const dialog = t.page.getByRole('alertdialog');
    await dialog.getByText('登录被服务器拒绝：请检查邮箱地址与授权码/密码是否正确。').waitFor();
    await t.close();
  });

  it('a refused add keeps the wizard open with its fields', async () => {
    const t = await openWizard({ add_account: { error: 'imap_host 含控制字符（如换行或 NUL）' } });
    await fillLogin(t);
    await t.page.getByRole('button', { name: /添加/ }).last().click();
    await t.page.getByRole('alertdialog').waitFor();
    await t.page.getByRole('alertdialog').getByRole('button', { name: '关闭' }).last().click();
    assert.equal(await field(t, '邮箱地址').inputValue(), 'me@qq.com');
    await t.close();
  });
});

describe('accounts tab', () => {
  it('lists the accounts, the name falling back to the address', async () => {
    const t = await openSettings(h, {}, '账号');
    const rows = t.page.locator('.account-row');
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.nth(1).locator('strong').textContent(), 'ops@example.org');
    await rows.nth(1).getByRole('switch').click();
    await t.waitForCall('ui_config_set');
    const saved = JSON.parse(String((await t.calls('ui_config_set'))[0]!.args.json));
    assert.deepEqual(saved.summaryOn, { '2': true });
    await t.close();
  });

  it('a refused new password stays in the dialog; cancelling drops it; a good one closes with a note', async () => {
    const t = await openSettings(h, { answers: { update_account_secret: { error: '协议层: 认证失败: 535 Login failed' } } }, '账号');
    await t.page.locator('.account-row').first().getByRole('button', { name: /重新授权/ }).click();
    const dialog = t.page.getByRole('dialog', { name: '重新授权' });
    await dialog.locator('input').fill('new secret');
    await dialog.locator('input').press('Enter');
    await dialog.getByText('协议层: 认证失败: 535 Login failed').waitFor();
    assert.deepEqual((await argsOf(t, 'update_account_secret'))[0], { accountId: 1, newSecret: 'new secret' });
    await dialog.getByRole('button', { name: '取消' }).click();
    await t.page.locator('.account-row').first().getByRole('button', { name: /重新授权/ }).click();
    assert.equal(await dialog.locator('input').inputValue(), '');
    await t.answer('update_account_secret', { value: null });
    await dialog.locator('input').fill('good');
    await dialog.getByRole('button', { name: '验证并保存' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await toastText(t), '授权已更新');
    await t.close();
  });

  for (const purge of [false, true])
    it(`removal ${purge ? 'with' : 'without'} the stored mail`, async () => {
      const t = await openSettings(h, {}, '账号');
      await t.page.locator('.account-row').nth(1).getByRole('button', { name: /删除/ }).click();
      const dialog = t.page.getByRole('dialog', { name: '删除账号' });
      if (purge) await dialog.getByRole('checkbox').check();
      await dialog.getByRole('button', { name: '删除' }).click();
      // The toast comes once the deletion has answered.
      assert.equal(await t.nextToast(), '账号已删除');
      assert.deepEqual(await argsOf(t, 'delete_account'), [{ accountId: 2, purge }]);
      await t.close();
    });
});
