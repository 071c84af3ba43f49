// The logic of the splash, unlock and fetch-progress pages.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { nextSplashState, SPLASH_START } from '../../src/pages/splash/splash-stages';
import {
  onSyncAllState,
  onSyncEvent,
  progressPercent,
  summaryParts,
  SYNC_START,
  type SyncPageState,
} from '../../src/pages/sync-progress/sync-state';
import { cutError, helloEnabledIn, helloErrorText } from '../../src/pages/unlock/unlock-logic';
import type { SyncAllStatePayload, SyncEventPayload } from '../../src/lib/types';

describe('splash stages', () => {
  const run = (...stages: unknown[]) => stages.reduce(nextSplashState, SPLASH_START);
  it('starts at 8 %', () => assert.deepEqual(SPLASH_START, { progress: 8, label: '正在启动…' }));
  it('never goes back: a later, lower stage keeps the bar and sets its label', () => {
    assert.deepEqual(run('migration_done', 'db_opened'), { progress: 60, label: '数据库已打开…' });
  });
  it('an unknown stage keeps the bar and says the end is near', () => {
    assert.deepEqual(run('db_opened', 'something_else'), { progress: 30, label: '即将完成' });
    assert.deepEqual(run('toString'), { progress: 8, label: '即将完成' });
    assert.deepEqual(run(42), { progress: 8, label: '即将完成' });
  });
  it('runs to 100 %', () => {
    assert.deepEqual(run('shell_up', 'db_opened', 'migration_done', 'main_window_ready', 'folders_ready'), {
      progress: 100,
      label: '即将完成',
    });
  });
});

describe('unlock texts', () => {
  it('cuts errors to 120 characters', () => {
    assert.equal(cutError('错'.repeat(200)), '错'.repeat(120));
  });
  it('drops a leading Hello with its colon and space', () => {
    const text = 'Hello 验证已通过；当前为便携主密码模式，首次解锁仍需输入主密码（数据密钥不由生物特征替代）';
    assert.equal(helloErrorText(text), '验证已通过；当前为便携主密码模式，首次解锁仍需输入主密码（数据密钥不由生物特征替代）');
    assert.equal(helloErrorText('HELLO: 任务失败'), '任务失败');
    assert.equal(helloErrorText('hello：取消'), '取消');
    assert.equal(helloErrorText('Windows Hello 验证未通过'), 'Windows Hello 验证未通过');
  });
  it('offers Hello only for helloUnlock exactly true', () => {
    assert.equal(helloEnabledIn('{"helloUnlock":true}'), true);
    for (const text of ['null', '', '{"helloUnlock":"true"}', '{bad', '[true]', 42])
      assert.equal(helloEnabledIn(text), false, String(text));
  });
});

describe('fetch progress', () => {
  const state = (p: Partial<SyncAllStatePayload>): SyncAllStatePayload => ({
    accountId: 1,
    email: 'a@example.com',
    index: 0,
    total: 1,
    state: 'running',
    pulledNew: 0,
    detail: '',
    ...p,
  });
  const event = (p: Partial<SyncEventPayload>): SyncEventPayload => ({
    accountId: 1,
    kind: 'MessageFetched',
    folder: 'INBOX',
    detail: '',
    ...p,
  });

  it('counts the current account only', () => {
    let s: SyncPageState = onSyncEvent(SYNC_START, event({}));
    assert.equal(s, SYNC_START);
    s = onSyncAllState(s, state({}));
    s = onSyncEvent(s, event({}));
    s = onSyncEvent(s, event({ accountId: 2, folder: 'Other' }));
    s = onSyncEvent(s, event({ kind: 'FolderSynced', folder: 'Sent' }));
    s = onSyncEvent(s, event({ folder: null }));
    assert.equal(s.count, 2);
    assert.equal(s.folder, 'Sent');
    s = onSyncEvent(s, event({ kind: 'Cancelled' }));
    assert.equal(s.cancelling, true);
    s = onSyncAllState(s, state({ accountId: 2, index: 1, total: 2 }));
    assert.deepEqual([s.count, s.folder, s.cancelling], [0, null, false]);
  });

  it('computes the bar over the run', () => {
    assert.equal(progressPercent(SYNC_START), 0);
    const at = (p: Partial<SyncAllStatePayload>) => progressPercent(onSyncAllState(SYNC_START, state(p)));
    assert.equal(at({ total: 3, index: 1, state: 'running' }), 50);
    assert.equal(at({ total: 3, index: 1, state: 'done' }), 67);
    assert.equal(at({ total: 0, index: 0, state: 'failed' }), 50);
    assert.equal(at({ state: 'all_done' }), 100);
  });

  it('splits the summary of failed accounts', () => {
    assert.deepEqual(summaryParts('2 个账号收取失败：a@x：超时；b@y：认证失败'), {
      failed: 2,
      lines: ['a@x：超时', 'b@y：认证失败'],
    });
    assert.deepEqual(summaryParts('意外；；错误'), { failed: 0, lines: ['意外', '错误'] });
  });

  it('a new run after a summary shows progress again', () => {
    let s = onSyncAllState(SYNC_START, state({ state: 'all_done', detail: '1 个账号收取失败：x' }));
    assert.equal(s.finished, true);
    s = onSyncAllState(s, state({ state: 'running' }));
    assert.equal(s.finished, false);
    assert.equal(s.summary, '');
  });
});
