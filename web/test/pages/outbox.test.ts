// The outbox page in Chromium against the bridge fake: reached from the
// status bar after a send that is not delivered yet; the items' states,
// retry and cancel (offered only while an item waits), the pager, and the
// screenshots of the page, the palette and the toolbar.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import type { OutboxItemDto, OutboxState } from '../../src/lib/types';
import { startHarness, type Harness, type OpenOptions, type TestPage } from '../harness/browser';
import { sawToast, TOAST_RECORDER } from '../harness/toasts';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const AT = Date.UTC(2026, 11, 20, 1, 30);

function item(id: number, state: OutboxState, over: Partial<OutboxItemDto> = {}): OutboxItemDto {
  return {
    id,
    accountId: 1,
    state,
    attempts: state === 'queued' ? 0 : state === 'failed' ? 5 : 1,
    lastError: state === 'retrying' || state === 'failed' ? '协议层: 认证失败: 535 5.7.8 Authentication failed' : null,
    nextRetryAt: state === 'retrying' ? AT : null,
    scheduledAt: null,
    sentMessageId: state === 'sent' ? 9000 + id : null,
    recipients: [`user${id}@example.org`],
    ...over,
  };
}

const SEEDED: OutboxItemDto[] = [
  item(4, 'queued', { scheduledAt: AT, recipients: ['wang.fang@example.com', 'li.wei@example.cn'] }),
  item(3, 'retrying'),
  item(2, 'failed'),
  item(1, 'sent', { recipients: [] }),
];

// Sends a message for later: its receipt brings the status bar's outbox
// button, which opens the page.
async function openOutbox(options: OpenOptions = {}): Promise<TestPage> {
  const t = await h.open('index.html', { initScript: TOAST_RECORDER, ...options });
  await t.waitForCall('main_window_ready');
  await t.page.locator('.title-bar button', { hasText: '✚' }).click();
  await t.page.locator('#compose-to').fill('later@example.org');
  await t.page.locator('.compose-form button', { hasText: '⏰' }).click();
  await t.page.locator('.compose-form input[type="datetime-local"]').fill('2030-01-02T09:00');
  await t.page.locator('.compose-form .compose-schedule .btn-primary').click();
  await t.page.locator('.compose-form').waitFor({ state: 'detached' });
  await t.page.locator('.sb-outbox').click();
  await t.page.locator('.outbox-page').waitFor();
  return t;
}

const rows = (t: TestPage) => t.page.locator('.outbox-row');

describe('outbox page', () => {
  it('lists the items with their states, and offers retry and cancel only while one waits', async () => {
    const t = await openOutbox({ compose: { outbox: SEEDED } });
    await rows(t).nth(4).waitFor();
    assert.deepEqual((await t.calls('list_outbox'))[0]!.args, { accountId: 1, offset: 0, limit: 20 });
    assert.equal(await t.page.locator('.outbox-hint').textContent(), '共 5 封待发/已发队列项（跨重启保留；SMTP 已投递不可撤回）');
    const chips = await rows(t).locator('.state-chip').allTextContents();
    assert.deepEqual(chips, ['排队中', '排队中', '重试中', '失败', '已发送']);
    // The one just scheduled, then the seeded ones.
    assert.match((await rows(t).nth(0).textContent()) ?? '', /⏰.*later@example\.org.*×0/);
    assert.match((await rows(t).nth(2).locator('.outbox-attempts').textContent()) ?? '', /×1 · 协议层: 认证失败: 535/);
    assert.equal(await rows(t).nth(4).locator('.outbox-recipients').textContent(), '—');
    const enabled = async (i: number) => [
      await rows(t).nth(i).getByRole('button', { name: /重试/ }).isEnabled(),
      await rows(t).nth(i).getByRole('button', { name: /取消/ }).isEnabled(),
    ];
    assert.deepEqual(await enabled(1), [true, true]);
    assert.deepEqual(await enabled(2), [true, true]);
    assert.deepEqual(await enabled(3), [false, false]);
    assert.deepEqual(await enabled(4), [false, false]);

    await rows(t).nth(2).getByRole('button', { name: /重试/ }).click();
    assert.deepEqual((await t.waitForCall('retry_outbox_item')).args, { outboxId: 3 });
    await sawToast(t, '已重新发送');
    await t.waitForCall('list_outbox', 2);
    await t.page.waitForFunction(() => document.querySelectorAll('.outbox-row .state-sent').length === 2);

    await rows(t).nth(1).getByRole('button', { name: /取消/ }).click();
    assert.deepEqual((await t.waitForCall('cancel_outbox_item')).args, { outboxId: 4 });
    await sawToast(t, '已取消发送');
    await t.page.waitForFunction(() => document.querySelectorAll('.outbox-row .state-failed').length === 2);

    await t.page.getByRole('button', { name: /返回/ }).click();
    await t.page.locator('.outbox-page').waitFor({ state: 'detached' });
    await t.close();
  });

  it('a retry that does not get through says so; a refusal goes to the error dialog', async () => {
    const t = await openOutbox({ compose: { outbox: SEEDED, sendOutcome: 'retrying' } });
    await rows(t).nth(2).getByRole('button', { name: /重试/ }).click();
    await t.waitForCall('retry_outbox_item');
    await sawToast(t, '重试未成功，稍后会自动再试');
    await t.answer('cancel_outbox_item', { error: '配置缺失或非法: 状态 sending 不可取消（SMTP 已投递不可撤回）' });
    await rows(t).nth(1).getByRole('button', { name: /取消/ }).click();
    await t.page.getByRole('alertdialog').waitFor();
    await t.close();
  });

  it('pages through 45 items, 20 a page', async () => {
    const many = Array.from({ length: 44 }, (_, i) => item(100 - i, 'sent'));
    const t = await openOutbox({ compose: { outbox: many } });
    await t.page.locator('.pager-text').waitFor();
    assert.equal(await t.page.locator('.pager-text').textContent(), '当前显示第 1 - 20 条 · 共 45 条 · 第 1 / 3 页');
    assert.match((await t.page.locator('.pg-size').textContent()) ?? '', /每页.*条/);
    await t.page.getByRole('button', { name: '末页 »' }).click();
    await t.page.waitForFunction(() => document.querySelector('.pager-text')?.textContent?.includes('第 3 / 3 页'));
    assert.deepEqual((await t.calls('list_outbox')).at(-1)!.args, { accountId: 1, offset: 40, limit: 20 });
    assert.equal(await rows(t).count(), 5);
    await t.close();
  });

  it('an account with nothing queued shows the empty text', async () => {
    const t = await openOutbox();
    // The page follows the selected account.
    await t.page.keyboard.press('Control+3');
    await t.page.getByText('队列为空').waitFor();
    assert.deepEqual((await t.calls('list_outbox')).at(-1)!.args, { accountId: 2, offset: 0, limit: 20 });
    await t.close();
  });
});

describe('outbox, palette and toolbar screenshots', () => {
  const buttons = ['receive', 'receiveAll', 'compose', 'reply', 'replyAll', 'forward', 'delete', 'junk', 'searchFocus', 'send', 'print', 'moveTo', 'starred', 'markRead', 'markUnread'];
  for (const lang of ['zh', 'zh-TW', 'en'] as const)
    for (const theme of ['light', 'dark'] as const)
      it(`${lang} ${theme}`, async () => {
        const storage = { 'orvan.lang': lang, 'orvan.theme': theme };
        const t = await openOutbox({ storage, compose: { outbox: SEEDED } });
        await rows(t).nth(4).waitFor();
        await t.screenshot(`outbox-${lang}-${theme}`);
        await t.close();

        const m = await h.open('index.html', {
          storage,
          viewport: { width: 1400, height: 860 },
          answers: { ui_config_get: { value: JSON.stringify({ buttons }) } },
        });
        await m.waitForCall('main_window_ready');
        await m.page.locator('.fp-row').nth(0).click();
        await m.page.locator('.tl-row').first().waitFor();
        await m.page.locator('.tl-row[data-index="4"]').click();
        await m.page.locator('.msg-subject').waitFor();
        await m.page.locator('.palette-btn').click();
        await m.page.locator('.palette-filter').fill('⇄');
        await m.page.keyboard.press('ArrowDown');
        // The account entries' colon is the language's own.
        const receive = { zh: '⇄ 收取：', 'zh-TW': '⇄ 收取：', en: '⇄ Fetch: ' }[lang];
        const entries = await m.page.locator('.palette-item').allTextContents();
        assert.ok(entries.some((e) => e.startsWith(receive)), entries.join(' | '));
        await m.screenshot(`palette-toolbar-${lang}-${theme}`);
        assert.deepEqual(m.pageErrors, []);
        await m.close();
      });
});
