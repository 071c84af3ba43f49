// The security and advanced cards in Chromium against the bridge fake: the
// master password with its rules and errors, the presence card, and the
// OpenPGP keys with a real armored key made by gpg in a private keyring.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness, type TestPage } from '../harness/browser';
import { argsOf, lastSaved, openSettings, toastText } from '../harness/settings';

let h: Harness;
let gnupgHome = '';
let realKey = '';
before(async () => {
  h = await startHarness();
  // A keyring of its own: never the user's.
  gnupgHome = mkdtempSync(path.join(tmpdir(), 'orvan-gpg-'));
  const gpg = (...args: string[]) =>
    execFileSync('gpg', ['--homedir', gnupgHome, '--batch', '--pinentry-mode', 'loopback', '--passphrase', '', ...args], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  gpg('--quick-gen-key', 'Wang Fang <wang.fang@example.com>', 'ed25519', 'cert,sign', 'never');
  const fpr = gpg('--list-keys', '--with-colons').split('\n').find((l) => l.startsWith('fpr:'))!.split(':')[9]!;
  gpg('--quick-add-key', fpr, 'cv25519', 'encr', 'never');
  realKey = gpg('--armor', '--export', 'wang.fang@example.com');
});
after(async () => {
  await h?.close();
  if (gnupgHome) rmSync(gnupgHome, { recursive: true, force: true });
});

const masterError = (t: TestPage) => t.page.locator('.master-error');

describe('master password', () => {
  it('a mismatch calls nothing and keeps the fields; the back end refuses a short one', async () => {
    const t = await openSettings(h, {}, '高级');
    const fields = t.page.locator('.master-card input');
    await fields.nth(0).fill('secret-1');
    await fields.nth(1).fill('secret-2');
    await t.page.getByRole('button', { name: '设置', exact: true }).click();
    assert.equal(await masterError(t).textContent(), '两次输入的密码不一致');
    assert.equal((await t.calls('master_password_set')).length, 0);
    assert.equal(await fields.nth(0).inputValue(), 'secret-1');

    await fields.nth(0).fill('12345');
    await fields.nth(1).fill('12345');
    await t.page.getByRole('button', { name: '设置', exact: true }).click();
    await masterError(t).getByText('配置缺失或非法: 主密码至少 6 个字符').waitFor();
    await t.close();
  });

  it('sets, changes and removes, each error cut to 160 characters', async () => {
    const t = await openSettings(h, {}, '高级');
    const fields = t.page.locator('.master-card input');
    const chip = t.page.locator('.mode-chip');
    assert.equal(await chip.textContent(), '安装模式（密钥存于 Secret Service 或权限 0600 的密钥文件）');
    await fields.nth(0).fill('secret-1');
    await fields.nth(1).fill('secret-1');
    await t.page.getByRole('button', { name: '设置', exact: true }).click();
    await chip.getByText('便携主密码').waitFor();
    assert.equal(await toastText(t), '主密码已设置');
    assert.deepEqual((await argsOf(t, 'master_password_set'))[0], { newPassword: 'secret-1' });

    // Change: a wrong old password, then a new one of 10,000 characters.
    await fields.nth(0).fill('wrong');
    await fields.nth(1).fill('secret-2');
    await fields.nth(2).fill('secret-2');
    await t.page.getByRole('button', { name: '修改', exact: true }).click();
    await masterError(t).getByText('密钥层: 主密码错误').waitFor();
    const long = 'x'.repeat(10_000);
    await fields.nth(0).fill('secret-1');
    await fields.nth(1).fill(long);
    await fields.nth(2).fill(long);
    await t.page.getByRole('button', { name: '修改', exact: true }).click();
    await masterError(t).getByText('配置缺失或非法: 主密码过长（最多 4096 字节）').waitFor();

    await fields.nth(3).fill('secret-1');
    await t.page.getByRole('button', { name: '移除', exact: true }).click();
    await chip.getByText(/安装模式/).waitFor();
    assert.equal(await toastText(t), '主密码已移除');
    assert.equal(await t.page.locator('.master-card input').nth(0).inputValue(), '');
    await t.close();
  });

  it('a long error is cut to its first 160 characters', async () => {
    const t = await openSettings(h, { answers: { master_password_set: { error: '错'.repeat(300) } } }, '高级');
    const fields = t.page.locator('.master-card input');
    await fields.nth(0).fill('secret-1');
    await fields.nth(1).fill('secret-1');
    await t.page.getByRole('button', { name: '设置', exact: true }).click();
    await masterError(t).waitFor();
    assert.equal(await masterError(t).textContent(), '错'.repeat(160));
    await t.close();
  });

  it('switches to the in-memory store at the second click, recorded for the next start', async () => {
    const t = await openSettings(h, {}, '高级');
    const button = t.page.locator('.master-card').getByRole('button', { name: '切换到临时模式' });
    await button.click();
    const armed = t.page.locator('.master-card').getByRole('button', { name: '再次点击确认' });
    assert.match((await armed.getAttribute('class')) ?? '', /btn-primary/);
    assert.equal((await t.calls('ui_config_set')).length, 0);
    // Leaving the page between the clicks disarms it.
    await t.page.getByRole('tab', { name: '通用' }).click();
    await t.page.getByRole('tab', { name: '高级' }).click();
    await button.click();
    assert.equal((await t.calls('ui_config_set')).length, 0);
    await armed.click();
    assert.equal(await toastText(t), '重启程序后生效');
    assert.equal((await lastSaved(t)).credMode, 'ephemeral');
    // The running store is what it was.
    await t.page.locator('.mode-chip', { hasText: '安装模式' }).waitFor();
    await button.waitFor();
    await t.close();
  });

  it('in the in-memory mode switches back to the default mode; a refusal says why and claims nothing', async () => {
    const t = await openSettings(h, { settings: { masterMode: 'ephemeral' } }, '高级');
    await t.page.locator('.mode-chip', { hasText: '临时（仅内存）' }).waitFor();
    const back = t.page.locator('.master-card').getByRole('button', { name: '移除' });
    await back.click();
    assert.equal(await toastText(t), '重启程序后生效');
    assert.equal((await lastSaved(t)).credMode, 'dpapi');

    const refusal = '凭据模式不能由界面设置从 portable 改为 dpapi：便携主密码模式只由主密码命令进入或离开';
    await t.answer('ui_config_set', { error: refusal });
    await back.click();
    const dialog = t.page.getByRole('alertdialog');
    await dialog.waitFor();
    await dialog.getByText('技术详情').click();
    assert.equal(await t.page.locator('.error-tech').textContent(), refusal);
    assert.equal(await t.page.evaluate(() => (window as unknown as { __toastsSeen: string[] }).__toastsSeen.length), 1);
    await t.close();
  });
});

describe('presence card and about card', () => {
  it('says the check is not available and offers nothing, even when it was switched on', async () => {
    const t = await openSettings(h, { storage: { 'orvan.helloUnlock': '1' } }, '安全');
    await t.page.getByText('此系统不提供身份确认：解锁始终需要主密码').waitFor();
    assert.equal(await t.page.locator('.presence-card button').count(), 0);
    await t.close();
  });

  // Texts of this system: no other system's feature and no store-internal
  // kind names, in every language.
  const texts = [
    { lang: 'zh', security: '安全', general: '通用', title: '身份确认', unavailable: '此系统不提供身份确认', keystore: '安装模式（密钥存于 Secret Service 或权限 0600 的密钥文件）' },
    { lang: 'zh-TW', security: '安全', general: '一般', title: '身分確認', unavailable: '此系統不提供身分確認', keystore: '安裝模式（金鑰存於 Secret Service 或權限 0600 的金鑰檔案）' },
    { lang: 'en', security: 'Security', general: 'General', title: 'Presence check', unavailable: 'Not available on this system', keystore: 'Installed (key kept by the Secret Service or in a 0600 key file)' },
  ];
  for (const c of texts)
    it(`names the presence check and the key store in Linux terms (${c.lang})`, async () => {
      const t = await openSettings(h, { storage: { 'orvan.lang': c.lang }, viewport: { width: 1280, height: 1400 } });
      await t.page.getByRole('tab', { name: c.security, exact: true }).click();
      const presence = t.page.locator('.presence-card');
      await presence.getByText(c.unavailable, { exact: false }).waitFor();
      assert.equal(await presence.locator('h3, .card-title').first().textContent(), c.title);
      assert.doesNotMatch((await presence.textContent()) ?? '', /Windows|Hello/);
      await t.screenshot(`settings-presence-${c.lang}`);
      await t.page.getByRole('tab', { name: c.general, exact: true }).click();
      const about = t.page.locator('.about-keystore');
      assert.equal(await about.textContent(), c.keystore);
      assert.doesNotMatch((await about.locator('..').locator('..').textContent()) ?? '', /windows|dpapi/i);
      await about.scrollIntoViewIfNeeded();
      await t.screenshot(`settings-about-${c.lang}`);
      await t.close();
    });
});

describe('OpenPGP keys', () => {
  const pgpError = (t: TestPage) => t.page.locator('.pgp-error');

  it('imports a real key for a trimmed lower-case address, exports the same text, deletes after asking', async () => {
    const t = await openSettings(h, { answers: { attachment_save_path: { value: '/home/user/key.asc' } } }, '安全');
    const form = t.page.getByRole('region', { name: '导入公钥' });
    await form.getByLabel('邮箱地址').fill('  Wang.Fang@Example.com ');
    await form.locator('textarea').fill(realKey);
    await form.getByRole('button', { name: '导入' }).click();
    await t.page.locator('.pgp-key[data-email="wang.fang@example.com"]').waitFor();
    assert.deepEqual((await argsOf(t, 'pgp_import_public_key'))[0], {
      email: 'wang.fang@example.com',
      armored: realKey,
      source: 'manual',
    });
    assert.equal(await form.locator('textarea').inputValue(), '');
    assert.equal(await toastText(t), '公钥已导入');
    assert.equal(await t.page.locator('.pgp-key .pgp-origin').textContent(), '手动导入');
    const fp = (await t.page.locator('.pgp-fp').textContent()) ?? '';
    assert.match(fp, /^([0-9A-F]{4} ){9}[0-9A-F]{4}$/);

    await t.page.getByRole('button', { name: '导出' }).click();
    await t.waitForCall('write_text_file');
    assert.deepEqual((await argsOf(t, 'attachment_save_path'))[0], { filename: 'orvan-public-wang.fang@example.com.asc' });
    assert.deepEqual((await argsOf(t, 'write_text_file'))[0], { path: '/home/user/key.asc', content: realKey });

    await t.page.locator('.pgp-key').getByRole('button', { name: '删除' }).click();
    await t.page.getByRole('button', { name: '取消' }).click();
    assert.equal((await t.calls('pgp_delete_key')).length, 0);
    await t.page.locator('.pgp-key').getByRole('button', { name: '删除' }).click();
    await t.page.getByRole('button', { name: '确认删除' }).click();
    await t.page.getByText('还没有保存任何公钥').waitFor();
    assert.deepEqual((await argsOf(t, 'pgp_delete_key'))[0], { email: 'wang.fang@example.com' });
    await t.close();
  });

  it('refuses a 5 MB key with the back end error and stores nothing', async () => {
    const t = await openSettings(h, {}, '安全');
    // Located by class: the accessible names of a page holding 5 MB of text
    // are slow to compute.
    const form = t.page.locator('.pgp-form').nth(1);
    await form.locator('input').fill('big@example.com');
    // Armoured lines, as a pasted key has them.
    const big = realKey.repeat(Math.ceil((5 * 1024 * 1024) / realKey.length));
    await form.locator('textarea').evaluate((el, text) => {
      const area = el as HTMLTextAreaElement;
      area.value = text;
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }, big);
    // Laying out 5 MB of text takes the browser a while on a busy machine.
    await form.locator('button.btn-primary').click({ timeout: 180_000 });
    await pgpError(t).waitFor({ timeout: 180_000 });
    const shown = (await pgpError(t).textContent()) ?? '';
    assert.ok(shown.startsWith('密钥层: pgp: 公钥解析: 密钥文本过大'), shown);
    assert.ok(shown.length <= 120);
    assert.equal(await t.page.locator('.pgp-key').count(), 0);
    await t.close();
  });

  it('generating checks the address and the passphrase before calling', async () => {
    const t = await openSettings(h, {}, '安全');
    const form = t.page.getByRole('region', { name: '生成密钥对' });
    assert.equal(await form.getByLabel('邮箱地址').inputValue(), 'lin.wen@example.com');
    await form.getByLabel('私钥口令').fill('1234567');
    await form.getByRole('button', { name: '生成' }).click();
    assert.equal(await pgpError(t).textContent(), '口令至少 8 个字符');
    await form.getByLabel('邮箱地址').fill('no-at-sign');
    await form.getByRole('button', { name: '生成' }).click();
    assert.equal(await pgpError(t).textContent(), '请填写有效的邮箱地址');
    assert.equal((await t.calls('pgp_generate_keypair')).length, 0);
    await t.close();
  });

  it('keeps a generated secret key until it is saved, offering the save again after a cancelled dialog', async () => {
    const t = await openSettings(h, {}, '安全');
    const form = t.page.getByRole('region', { name: '生成密钥对' });
    await form.getByLabel('名称').fill(' 林文 ');
    await form.getByLabel('私钥口令').fill('a long passphrase');
    await form.getByRole('button', { name: '生成' }).click();
    // The save dialog answers null: cancelled.
    // The store keeps the secret key; the file is its backup.
    await form.getByText('私钥保存在本程序加密的邮件库中', { exact: false }).waitFor();
    const pending = t.page.locator('.pending-secret');
    await pending.getByText('lin.wen@example.com 的私钥尚未保存到文件').waitFor();
    assert.deepEqual((await argsOf(t, 'pgp_generate_keypair'))[0], {
      email: 'lin.wen@example.com',
      displayName: '林文',
      passphrase: 'a long passphrase',
    });
    assert.deepEqual((await argsOf(t, 'attachment_save_path'))[0], { filename: 'orvan-secret-lin.wen@example.com.asc' });
    assert.equal((await t.calls('write_text_file')).length, 0);
    assert.equal(await form.getByLabel('私钥口令').inputValue(), '');
    // Made here, though its public key was stored again by hand.
    await t.page.locator('.pgp-key[data-email="lin.wen@example.com"] .pgp-origin', { hasText: '本机生成' }).waitFor();
    await t.page.locator('.pgp-mine').waitFor();

    // Leaving the page does not lose it.
    await t.page.getByRole('tab', { name: '通用' }).click();
    await t.page.getByRole('tab', { name: '安全' }).click();
    await t.answer('attachment_save_path', { value: '/home/user/secret.asc' });
    await pending.getByRole('button', { name: '保存私钥…' }).click();
    await pending.waitFor({ state: 'detached' });
    const written = (await argsOf(t, 'write_text_file'))[0]!;
    assert.equal(written.path, '/home/user/secret.asc');
    assert.match(String(written.content), /BEGIN PGP PRIVATE KEY BLOCK/);
    await t.close();
  });

  it('drops a generated secret key only after the warning', async () => {
    const t = await openSettings(h, {}, '安全');
    const form = t.page.getByRole('region', { name: '生成密钥对' });
    await form.getByLabel('私钥口令').fill('a long passphrase');
    await form.getByRole('button', { name: '生成' }).click();
    const pending = t.page.locator('.pending-secret');
    await pending.getByRole('button', { name: '不保存' }).click();
    await pending.getByText(/私钥只留在本程序的邮件库中/).waitFor();
    await pending.getByRole('button', { name: '确认不保存备份' }).click();
    await pending.waitFor({ state: 'detached' });
    await t.close();
  });
});
