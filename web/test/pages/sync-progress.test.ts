// The fetch-progress page follows the run's events and the program's theme,
// and learns from the main page where a run is when it loads late.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import type { SyncAllStatePayload, SyncEventPayload } from '../../src/lib/types';
import { eventBus, startHarness, type Harness, type TestPage } from '../harness/browser';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const VIEW = { width: 420, height: 240 };

function allState(p: Partial<SyncAllStatePayload>): SyncAllStatePayload {
  return { accountId: 1, email: 'lin.wen@example.com', index: 0, total: 2, state: 'running', pulledNew: 0, detail: '', ...p };
}
function syncEvent(p: Partial<SyncEventPayload>): SyncEventPayload {
  return { accountId: 1, kind: 'MessageFetched', folder: 'INBOX', detail: '', ...p };
}

async function open(options: Parameters<Harness['open']>[1] = {}): Promise<TestPage> {
  const t = await h.open('sync-progress.html', { label: 'syncwin', viewport: VIEW, ...options });
  await t.waitForListening('sync-all-state');
  await t.waitForListening('sync-event');
  return t;
}

const text = (t: TestPage) => t.page.locator('.sync-frame').innerText();
const until = (t: TestPage, fragment: string) =>
  t.page.waitForFunction((f) => document.querySelector('.sync-frame')?.textContent?.includes(f), fragment);
const barWidth = (t: TestPage) => t.page.locator('.sync-fill').evaluate((el) => (el as HTMLElement).style.width);

describe('fetch-progress page', () => {
  it('waits for the first account, then shows it, its folder and its count', async () => {
    const t = await open();
    assert.match(await text(t), /收取邮件[\s\S]*准备中…[\s\S]*检查文件夹状态…/);
    assert.equal(await barWidth(t), '4%');
    await t.emit('sync-all-state', allState({}));
    await until(t, '第 1/2 个账号 · lin.wen@example.com');
    assert.equal(await t.page.locator('.sync-title').textContent(), '收取邮件 - lin.wen@example.com');
    assert.equal(await barWidth(t), '25%');
    await t.emit('sync-event', syncEvent({}));
    await t.emit('sync-event', syncEvent({ accountId: 9, folder: 'Elsewhere' }));
    await t.emit('sync-event', syncEvent({ folder: '项目' }));
    await until(t, '正在收取：项目 · 已拉取 2 封');
    await t.screenshot('sync-progress-running-light');
    await t.emit('sync-all-state', allState({ state: 'failed', detail: '协议层: 认证失败: 535' }));
    await until(t, '该账号收取失败：协议层: 认证失败: 535');
    assert.deepEqual(t.pageErrors, []);
    assert.deepEqual(t.consoleErrors, []);
    await t.close();
  });

  it('cancels the current account once', async () => {
    const t = await open();
    await t.emit('sync-all-state', allState({ accountId: 2, total: 3, index: 1 }));
    await until(t, '第 2/3 个账号');
    assert.equal(await barWidth(t), '50%');
    await t.page.getByRole('button', { name: '取消' }).click();
    await until(t, '正在取消（已收取数据保留）…');
    assert.equal(await t.page.getByRole('button', { name: '取消中…' }).isDisabled(), true);
    assert.deepEqual((await t.waitForCall('cancel_sync_cmd')).args, { accountId: 2 });
    await t.emit('sync-all-state', allState({ accountId: 2, total: 3, index: 1, state: 'done' }));
    await t.page.waitForFunction(() => (document.querySelector('.sync-fill') as HTMLElement).style.width === '67%');
    assert.equal((await t.calls('cancel_sync_cmd')).length, 1);
    await t.close();
  });

  it('ends with a success mark, or with the failed accounts one per line', async () => {
    const t = await open();
    await t.emit('sync-all-state', allState({ state: 'all_done', index: 1 }));
    await until(t, '任务成功完成');
    await t.screenshot('sync-progress-done-light');
    await t.emit('sync-all-state', allState({}));
    await until(t, '第 1/2 个账号');
    await t.emit(
      'sync-all-state',
      allState({ state: 'all_done', index: 1, detail: '2 个账号收取失败：a@example.com：超时；b@example.org：认证失败' }),
    );
    await until(t, '收取完成（2 个账号失败）');
    assert.deepEqual(await t.page.locator('.sync-summary > div').allTextContents(), [
      'a@example.com：超时',
      'b@example.org：认证失败',
    ]);
    await t.screenshot('sync-progress-failed-light');
    await t.page.getByRole('button', { name: '关闭' }).click();
    await t.waitForCall('hide_sync_window');
    await t.close();
  });

  it('hides and minimises from its own title bar', async () => {
    const t = await open();
    await t.page.getByTitle('隐藏（后台继续）').click();
    await t.waitForCall('hide_sync_window');
    await t.page.getByTitle('最小化').click();
    await t.waitForCall('window:minimize');
    await t.close();
  });

  it('follows the program theme: stored, changed in another window, and sent as an event', async () => {
    const t = await open({ storage: { 'orvan.theme': 'dark' } });
    const theme = () => t.page.evaluate(() => document.documentElement.dataset.theme);
    assert.equal(await theme(), 'dark');
    await t.emit('sync-all-state', allState({}));
    await t.emit('sync-event', syncEvent({}));
    await until(t, '已拉取 1 封');
    await t.screenshot('sync-progress-running-dark');
    await t.waitForListening('sync-theme');
    await t.emit('sync-theme', 'light');
    await t.page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await t.page.evaluate(() => {
      localStorage.setItem('orvan.theme', 'dark');
      window.dispatchEvent(new StorageEvent('storage', { key: 'orvan.theme', newValue: 'dark' }));
    });
    await t.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await t.emit('sync-all-state', allState({ state: 'all_done', detail: '1 个账号收取失败：a@example.com：超时' }));
    await until(t, '收取完成（1 个账号失败）');
    await t.screenshot('sync-progress-failed-dark');
    await t.close();
  });
});

describe('fetch-progress page loaded after the run began', () => {
  // The window is built by the run it shows: a short run can end before its
  // page listens. The main page heard every event and tells the late page.
  const cases: {
    name: string;
    before: [string, unknown][];
    shows: string[];
    // The window's lines of failures, when there are any.
    lines?: string[];
    // What it shows after one more fetched message of the second account.
    then?: string;
  }[] = [
    {
      name: 'a run that ended well',
      before: [
        ['sync-all-state', allState({ total: 1 })],
        ['sync-event', syncEvent({ kind: 'Started', folder: null })],
        ['sync-all-state', allState({ total: 1, state: 'done' })],
        ['sync-all-state', allState({ accountId: 0, email: '', index: 1, total: 1, state: 'all_done' })],
      ],
      shows: ['任务成功完成', '关闭'],
    },
    {
      name: 'a run that ended with a failed account',
      before: [
        ['sync-all-state', allState({})],
        ['sync-all-state', allState({ state: 'done', pulledNew: 2 })],
        ['sync-all-state', allState({ accountId: 2, email: 'ops@example.org', index: 1 })],
        ['sync-all-state', allState({ accountId: 2, email: 'ops@example.org', index: 1, state: 'failed', detail: '超时' })],
        [
          'sync-all-state',
          allState({ accountId: 0, email: '', index: 2, state: 'all_done', detail: '1 个账号收取失败：ops@example.org：超时' }),
        ],
      ],
      shows: ['收取完成（1 个账号失败）'],
      lines: ['ops@example.org：超时'],
    },
    {
      name: 'a run still fetching its second account',
      before: [
        ['sync-all-state', allState({})],
        ['sync-all-state', allState({ state: 'done' })],
        ['sync-all-state', allState({ accountId: 2, email: 'ops@example.org', index: 1 })],
        ['sync-event', syncEvent({ accountId: 2, folder: '项目' })],
        ['sync-event', syncEvent({ accountId: 2, folder: null })],
      ],
      shows: ['第 2/2 个账号 · ops@example.org', '正在收取：项目 · 已拉取 2 封', '取消'],
      then: '正在收取：项目 · 已拉取 3 封',
    },
  ];

  for (const c of cases)
    it(`shows ${c.name}`, async () => {
      const bus = eventBus();
      const main = await h.open('index.html', { bus });
      await main.waitForCall('main_window_ready');
      await main.waitForListening('sync-progress-ask');
      for (const [event, payload] of c.before) await bus.emit(event, payload);
      const t = await h.open('sync-progress.html', { label: 'syncwin', viewport: VIEW, bus });
      for (const fragment of c.shows) await until(t, fragment);
      assert.doesNotMatch(await text(t), /准备中…/);
      if (c.lines) assert.deepEqual(await t.page.locator('.sync-summary > div').allTextContents(), c.lines);
      if (c.then) {
        // The run's later events carry on from there.
        await bus.emit('sync-event', syncEvent({ accountId: 2, folder: '项目' }));
        await until(t, c.then);
      }
      assert.deepEqual(t.pageErrors, []);
      assert.deepEqual(t.consoleErrors, []);
      await t.close();
      await main.close();
    });
});

describe('a run of sync events in one delivery', () => {
  it('reaches the main page and the fetch-progress page, each counting every event in order', async () => {
    const bus = eventBus();
    const main = await h.open('index.html', { bus });
    await main.waitForCall('main_window_ready');
    await main.waitForListening('sync-event');
    const t = await h.open('sync-progress.html', { label: 'syncwin', viewport: VIEW, bus });
    await t.waitForListening('sync-event');
    await bus.emit('sync-all-state', allState({ total: 1 }));
    await until(t, '第 1/1 个账号');
    await bus.emitEach('sync-event', [
      syncEvent({ kind: 'Started', folder: null }),
      syncEvent({ kind: 'FolderSynced', folder: 'INBOX' }),
      ...Array.from({ length: 12 }, (_, i) => syncEvent({ detail: `uid ${i}` })),
      // Another account's: the fetch-progress page leaves it out, the main page counts it.
      syncEvent({ accountId: 9, folder: 'Elsewhere' }),
      syncEvent({ kind: 'FolderSynced', folder: '项目' }),
      // No folder: the last one named stays.
      syncEvent({ folder: null }),
    ]);
    await until(t, '正在收取：项目 · 已拉取 13 封');
    await main.page.getByText('同步完成 · 新邮件 14 封').waitFor();
    for (const page of [t, main]) {
      assert.deepEqual(page.pageErrors, []);
      assert.deepEqual(page.consoleErrors, []);
    }
    await t.close();
    await main.close();
  });
});
