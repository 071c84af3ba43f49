// The unlock page: the master password, its errors, and Hello only where
// the settings and the web view both allow it.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness, type OpenOptions } from '../harness/browser';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const HELLO_ON = { ui_config_get: { value: '{"helloUnlock":true}' } };

// A platform authenticator as a Windows web view would report one.
function withAuthenticator(options: OpenOptions, available: boolean) {
  return h.open('unlock.html', {
    ...options,
    initScript: `Object.defineProperty(window, 'PublicKeyCredential', { value: {
      isUserVerifyingPlatformAuthenticatorAvailable: () => Promise.resolve(${available}) } });`,
  });
}

describe('unlock page', () => {
  it('starts focused in the password field; Enter on an empty field does nothing', async () => {
    const t = await h.open('unlock.html', { label: 'unlock' });
    await t.waitForCall('ui_config_get');
    assert.equal(await t.page.evaluate(() => document.activeElement?.className), 'unlock-field');
    assert.equal(await t.page.locator('.unlock-btn').isDisabled(), true);
    await t.page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal((await t.calls('unlock_app')).length, 0);
    // The unlock window may call no framework command; the page needs none.
    assert.deepEqual((await t.calls()).filter((c) => c.cmd.includes(':')), []);
    assert.deepEqual(t.pageErrors, []);
    assert.deepEqual(t.consoleErrors, []);
    await t.close();
  });

  it('sends the password as typed with the remember box, and shows a failure', async () => {
    const long = '主密码错误或数据损坏: ' + '密'.repeat(200);
    const t = await h.open('unlock.html', { label: 'unlock', answers: { unlock_app: { error: long, held: true } } });
    await t.page.locator('.unlock-field').fill(' secret ');
    await t.page.getByText('记得我（本次运行内免再输入）').click();
    await t.page.locator('.unlock-field').press('Enter');
    await t.page.getByText('解锁中…').waitFor();
    assert.equal(await t.page.locator('.unlock-field').isDisabled(), true);
    // A second Enter while the first runs is ignored.
    await t.page.locator('.unlock-field').dispatchEvent('keydown', { key: 'Enter' });
    assert.deepEqual((await t.waitForCall('unlock_app')).args, { password: ' secret ', remember: true });
    await t.release('unlock_app');
    await t.page.getByText('解锁', { exact: true }).waitFor();
    assert.equal((await t.calls('unlock_app')).length, 1);
    assert.equal(await t.page.locator('.unlock-error').first().textContent(), [...long].slice(0, 120).join(''));
    assert.equal(await t.page.locator('.unlock-field').inputValue(), '');
    assert.equal(await t.page.evaluate(() => document.activeElement?.className), 'unlock-field');
    await t.screenshot('unlock-error-light');
    await t.close();
  });

  it('leaves the page as it is after a successful unlock (the window closes)', async () => {
    const t = await h.open('unlock.html', { label: 'unlock' });
    await t.page.locator('.unlock-field').fill('pw');
    await t.page.locator('.unlock-btn').click();
    await t.waitForCall('unlock_app');
    assert.equal(await t.page.locator('.unlock-btn').textContent(), '解锁中…');
    await t.close();
  });

  it('offers no Hello without an authenticator, nor when the settings say "null"', async () => {
    const a = await withAuthenticator({ label: 'unlock', answers: HELLO_ON }, false);
    await a.waitForCall('ui_config_get');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await a.page.locator('.hello-btn').count(), 0);
    await a.close();
    const b = await withAuthenticator({ label: 'unlock', answers: { ui_config_get: { value: 'null' } } }, true);
    await b.waitForCall('ui_config_get');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await b.page.locator('.hello-btn').count(), 0);
    await b.close();
    // Chromium's own interface, as in the program's web view, offers none here either.
    const c = await h.open('unlock.html', { label: 'unlock', answers: HELLO_ON });
    await c.waitForCall('ui_config_get');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await c.page.locator('.hello-btn').count(), 0);
    await c.close();
  });

  it('shows the Hello error without its leading "Hello"', async () => {
    const text = 'Hello 验证已通过；当前为便携主密码模式，首次解锁仍需输入主密码（数据密钥不由生物特征替代）';
    const t = await withAuthenticator({ label: 'unlock', answers: { ...HELLO_ON, hello_unlock: { error: text } } }, true);
    await t.page.getByText('🔑 使用 Windows Hello 解锁').click();
    await t.waitForCall('hello_unlock');
    await t.page.locator('.hello-error').getByText('验证已通过；', { exact: false }).waitFor();
    assert.equal(await t.page.locator('.hello-error').textContent(), text.slice('Hello '.length));
    assert.equal(await t.page.locator('.hello-btn').isDisabled(), false);
    await t.screenshot('unlock-hello-light');
    await t.close();
  });

  // The window is built 340 x 210 (340 x 310 with Hello) and cannot be
  // resized: whatever an unlock answers must be laid out whole in it.
  const errorCases: { name: string; size: { width: number; height: number }; hello: boolean; error: string; helloError?: string }[] = [
    { name: 'a 120-character Chinese error', size: { width: 340, height: 210 }, hello: false, error: '主密码错误或数据损坏: ' + '密'.repeat(200) },
    { name: 'a long error without spaces', size: { width: 340, height: 210 }, hello: false, error: 'x'.repeat(300) },
    {
      name: 'an error in both lines with Hello',
      size: { width: 340, height: 310 },
      hello: true,
      error: '主密码错误或数据损坏: ' + '密'.repeat(200),
      helloError: 'Windows Hello 当前不可用（未配置或设备不支持）',
    },
  ];
  for (const c of errorCases)
    it(`lays ${c.name} out whole in the window, without a scroll bar`, async () => {
      const options: OpenOptions = {
        label: 'unlock',
        viewport: c.size,
        answers: { ...HELLO_ON, unlock_app: { error: c.error }, hello_unlock: { error: c.helloError ?? '' } },
      };
      const t = c.hello ? await withAuthenticator(options, true) : await h.open('unlock.html', options);
      await t.waitForCall('ui_config_get');
      await t.page.locator('.unlock-field').fill('wrong');
      await t.page.locator('.unlock-field').press('Enter');
      await t.page.locator('.unlock-error').first().getByText(c.error.slice(0, 5), { exact: false }).waitFor();
      if (c.hello) {
        await t.page.locator('.hello-btn').click();
        await t.page.locator('.hello-error').getByText(c.helloError!, { exact: false }).waitFor();
      }
      const layout = await t.page.evaluate(() => {
        const doc = document.scrollingElement!;
        const outside = [...document.querySelectorAll('#root *')]
          .filter((el) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && (r.top < 0 || r.left < 0 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5);
          })
          .map((el) => el.className);
        // Every line of each error's text inside the window.
        const clipped = [...document.querySelectorAll('.unlock-error')]
          .filter((el) => {
            const range = document.createRange();
            range.selectNodeContents(el);
            return [...range.getClientRects()].some((r) => r.top < 0 || r.bottom > innerHeight + 0.5 || r.left < 0 || r.right > innerWidth + 0.5);
          })
          .map((el) => el.className);
        return { scrolls: doc.scrollHeight > innerHeight || doc.scrollWidth > innerWidth, outside, clipped };
      });
      assert.deepEqual(layout, { scrolls: false, outside: [], clipped: [] });
      await t.screenshot(`unlock-error-${c.hello ? 'hello' : c.error.startsWith('x') ? 'ascii' : 'cjk'}`);
      await t.close();
    });

  for (const scheme of ['light', 'dark'] as const)
    it(`looks right in the ${scheme} scheme`, async () => {
      const t = await h.open('unlock.html', { label: 'unlock', colorScheme: scheme, viewport: { width: 340, height: 210 } });
      await t.waitForCall('ui_config_get');
      await t.page.locator('.unlock-field').fill('abc');
      await t.screenshot(`unlock-${scheme}`);
      await t.close();
    });
});
