// The logic of the splash, unlock and fetch-progress pages.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { nextSplashState, SPLASH_START } from '../../src/pages/splash/splash-stages';
import {
  FOLLOW_START,
  followAllState,
  followAnswer,
  followAsking,
  followCancel,
  followEvent,
  followQuestion,
  MAX_STEPS_AWAITING_ANSWER,
  onSyncAllState,
  onSyncEvent,
  progressPercent,
  summaryParts,
  SYNC_START,
  type ProgressFollow,
  type SyncPageState,
} from '../../src/lib/sync-progress';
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

  describe('a page that came late to the run', () => {
    type Sent = { all: SyncAllStatePayload } | { event: SyncEventPayload };
    const run: Sent[] = [
      { all: state({ total: 2 }) },
      { event: event({ kind: 'Started', folder: null }) },
      { event: event({}) },
      { all: state({ total: 2, state: 'done', pulledNew: 1 }) },
      { all: state({ accountId: 2, index: 1, total: 2 }) },
      { event: event({ accountId: 2, folder: 'Sent' }) },
      { event: event({ accountId: 2, kind: 'Cancelled' }) },
      { all: state({ accountId: 2, index: 1, total: 2, state: 'failed', detail: '超时' }) },
      { all: state({ accountId: 0, index: 2, total: 2, state: 'all_done', detail: '1 个账号收取失败：b：超时' }) },
      { all: state({ index: 0, total: 1 }) },
      { event: event({ folder: 'INBOX' }) },
    ];
    const apply = (s: SyncPageState, m: Sent) => ('all' in m ? onSyncAllState(s, m.all) : onSyncEvent(s, m.event));
    const receive = (f: ProgressFollow, m: Sent) => ('all' in m ? followAllState(f, m.all) : followEvent(f, m.event));
    const whole = (upTo: number) => run.slice(0, upTo).reduce(apply, SYNC_START);

    it('ends where a page that heard everything ends, whenever it listened, asked and was answered', () => {
      // The events reach every window in the order they were sent. The page
      // listens before event `listened`, sets its question before event
      // `asking`, its question is sent before event `asked`, and the main
      // page's answer (the events before the question) before `answered`.
      let orders = 0;
      for (let listened = 0; listened <= run.length; listened++)
        for (let asking = listened; asking <= run.length; asking++)
          for (let asked = asking; asked <= run.length; asked++)
            for (let answered = asked; answered <= run.length; answered++) {
              let f = FOLLOW_START;
              for (let i = listened; i <= run.length; i++) {
                if (i === asking) f = followAsking(f, 'q1');
                if (i === asked) f = followQuestion(f, { id: 'q1' });
                if (i === answered) f = followAnswer(f, { ask: 'q1', state: whole(asked) });
                if (i < run.length) f = receive(f, run[i]!);
              }
              assert.deepEqual(f.shown, whole(run.length), `${listened} ${asking} ${asked} ${answered}`);
              assert.equal(f.asking, null);
              orders++;
            }
      assert.ok(orders > 1000);
    });

    it('keeps its own cancel over the answer', () => {
      let f = followAllState(FOLLOW_START, state({ total: 2 }));
      f = followAsking(f, 'q');
      f = followCancel(f);
      f = followQuestion(f, { id: 'q' });
      f = followAnswer(f, { ask: 'q', state: whole(3) });
      assert.deepEqual(f.shown, { ...whole(3), cancelling: true });
    });

    it('takes only the answer to its own question, of the right shape', () => {
      const asked = followQuestion(followAsking(FOLLOW_START, 'q'), { id: 'q' });
      const good = whole(3);
      for (const answer of [
        { ask: 'other', state: good },
        { state: good },
        { ask: 'q', state: { ...good, count: '2' } },
        { ask: 'q', state: { ...good, current: 'x' } },
        { ask: 'q', state: { ...good, folder: 3 } },
        { ask: 'q', state: { ...good, finished: undefined } },
        { ask: 'q', state: null },
        null,
        'q',
      ])
        assert.equal(followAnswer(asked, answer), asked, JSON.stringify(answer));
      assert.deepEqual(followAnswer(asked, { ask: 'q', state: good }).shown, good);
      assert.equal(followQuestion(asked, { id: 'other' }), asked);
      // Without a question out an answer changes nothing.
      assert.equal(followAnswer(FOLLOW_START, { ask: 'q', state: good }), FOLLOW_START);
    });

    it('stops waiting for an answer that does not come', () => {
      let f = followQuestion(followAsking(followAllState(FOLLOW_START, state({})), 'q'), { id: 'q' });
      for (let i = 0; i < MAX_STEPS_AWAITING_ANSWER; i++) f = followEvent(f, event({}));
      assert.equal(f.asking?.after.length, MAX_STEPS_AWAITING_ANSWER);
      f = followEvent(f, event({}));
      assert.equal(f.asking, null);
      assert.equal(f.shown.count, MAX_STEPS_AWAITING_ANSWER + 1);
    });
  });
});
