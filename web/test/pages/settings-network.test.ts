// The network tab in Chromium against the bridge fake: the stored setting,
// the form's checks, saving and the test.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness } from '../harness/browser';
import { argsOf, openSettings } from '../harness/settings';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const STORED_CUSTOM = JSON.stringify({ mode: 'custom', custom: { kind: 'http', host: 'proxy.lan', port: 8080, username: 'lin' } });

describe('network tab', () => {
  it('loads a stored custom proxy with an empty password field', async () => {
    const t = await openSettings(h, { answers: { proxy_config_get: { value: STORED_CUSTOM } } }, '网络');
    const addr = t.page.getByLabel('地址');
    await t.page.getByRole('button', { name: 'HTTP', pressed: true }).waitFor();
    assert.equal(await addr.inputValue(), 'proxy.lan');
    assert.equal(await t.page.getByLabel('端口').inputValue(), '8080');
    assert.equal(await t.page.getByLabel('用户名（可选）').inputValue(), 'lin');
    assert.equal(await t.page.getByLabel('密码（可选）').inputValue(), '');
    await t.close();
  });

  it('refuses bad ports and blank hosts for a custom proxy only', async () => {
    const t = await openSettings(h, {}, '网络');
    const save = t.page.getByRole('button', { name: '保存' });
    await t.page.getByRole('button', { name: '自定义代理' }).click();
    await t.page.getByLabel('地址').fill('127.0.0.1');
    for (const port of ['0', '65536', '8a', '', '-1']) {
      await t.page.getByLabel('端口').fill(port);
      assert.equal(await save.isDisabled(), true, port);
    }
    await t.page.getByLabel('端口').fill('65535');
    assert.equal(await save.isDisabled(), false);
    await t.page.getByLabel('地址').fill('   ');
    assert.equal(await save.isDisabled(), true);
    await t.page.getByLabel('端口').fill('0');
    await t.page.getByRole('button', { name: '不使用代理' }).click();
    assert.equal(await save.isDisabled(), false);
    await save.click();
    await t.page.getByText('已保存').waitFor();
    assert.deepEqual((await argsOf(t, 'proxy_config_set'))[0], {
      mode: 'none', kind: 'socks5', host: '', port: 0, username: null, password: null,
    });
    await t.page.getByText('当前生效：不使用代理').waitFor();
    await t.close();
  });

  it('saves a custom proxy trimmed, keeps the status line to the proxy in force until saved, and tests', async () => {
    const t = await openSettings(h, {}, '网络');
    await t.page.getByText('当前生效：http 127.0.0.1:3128 · 系统设置：http://127.0.0.1:3128').waitFor();
    await t.page.getByRole('button', { name: '自定义代理' }).click();
    // Not saved: still the system proxy.
    await t.page.getByText('当前生效：http 127.0.0.1:3128').waitFor();
    await t.page.getByLabel('地址').fill(' 127.0.0.1 ');
    await t.page.getByLabel('端口').fill('1080');
    await t.page.getByLabel('用户名（可选）').fill(' lin ');
    await t.page.getByLabel('密码（可选）').fill(' pw ');
    await t.page.getByRole('button', { name: '保存' }).click();
    await t.page.getByText('当前生效：socks5 127.0.0.1:1080').waitFor();
    assert.deepEqual((await argsOf(t, 'proxy_config_set'))[0], {
      mode: 'custom', kind: 'socks5', host: '127.0.0.1', port: 1080, username: 'lin', password: ' pw ',
    });
    await t.page.getByRole('button', { name: '测试连接' }).click();
    await t.page.getByText('✔ 经 socks5 127.0.0.1:1080 连接 imap.qq.com:993 成功，TLS 握手完成').waitFor();
    await t.close();
  });

  it('shows a refused save and a failed test in the tab', async () => {
    const t = await openSettings(h, {
      answers: {
        proxy_config_set: { error: '配置缺失或非法: 自定义代理地址含换行或 NUL' },
        proxy_config_test: { value: JSON.stringify({ ok: false, proxy: '直连', target: 'imap.qq.com:993', tls: false, detail: '' }) },
      },
    }, '网络');
    await t.page.getByRole('button', { name: '保存' }).click();
    await t.page.locator('.danger-text', { hasText: '配置缺失或非法: 自定义代理地址含换行或 NUL' }).waitFor();
    await t.page.getByRole('button', { name: '测试连接' }).click();
    await t.page.getByText('✘ FAIL').waitFor();
    assert.equal(await t.page.getByRole('alertdialog').count(), 0);
    await t.close();
  });

  it('a damaged proxy file: the back end\'s reason and no connection in force, until a save repairs it', async () => {
    const fault = '代理设置 proxy.json 无法读取或已损坏，为免绕过代理直连已停止联网；请在代理设置中重新保存';
    const cases = [
      ['zh', 'light', '网络', '当前生效：已停止联网（代理设置无法读取）'],
      ['zh', 'dark', '网络', '当前生效：已停止联网（代理设置无法读取）'],
      ['zh-TW', 'light', '網路', '目前生效：已停止連線（無法讀取代理伺服器設定）'],
      ['zh-TW', 'dark', '網路', '目前生效：已停止連線（無法讀取代理伺服器設定）'],
      ['en', 'light', 'Network', 'In effect: no connections (the proxy setting cannot be read)'],
      ['en', 'dark', 'Network', 'In effect: no connections (the proxy setting cannot be read)'],
    ] as const;
    for (const [lang, theme, tab, line] of cases) {
      const t = await openSettings(h, { storage: { 'orvan.lang': lang, 'orvan.theme': theme }, settings: { proxyFault: fault } }, tab);
      await t.page.getByRole('alert').getByText(fault).waitFor();
      await t.page.getByText(line).waitFor();
      await t.screenshot(`settings-network-fault-${lang}-${theme}`);
      if (lang === 'zh' && theme === 'light') {
        await t.page.getByRole('button', { name: '不使用代理' }).click();
        await t.page.getByRole('button', { name: '保存' }).click();
        await t.page.getByText('当前生效：不使用代理').waitFor();
        assert.equal(await t.page.getByText(fault).count(), 0);
      }
      await t.close();
    }
  });

  it('system mode without a system proxy says so', async () => {
    const t = await openSettings(h, {
      answers: { proxy_status: { value: JSON.stringify({ mode: 'system', resolved: null, systemRaw: null }) } },
    }, '网络');
    await t.page.getByText('当前生效：系统未设置代理（直连）').waitFor();
    await t.close();
  });
});
