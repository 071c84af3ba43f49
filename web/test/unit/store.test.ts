// The store's settings: what a stored document loads as, the order and
// content of saves, and the start-up action against a recording bridge.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createAppStore } from '../../src/lib/store';
import { defaultUiSettings, parseUiConfigText, readUiSettings } from '../../src/lib/store/settings';
import { recordingBridge } from './recording-bridge';

describe('UI settings on load', () => {
  const cases: [string, unknown, Record<string, unknown>][] = [
    ['threadPerPage 30 is refused', { threadPerPage: 30 }, {}],
    ['threadPerPage 50 is taken', { threadPerPage: 50 }, { threadPerPage: 50 }],
    ['sidebarWidth 500 is refused', { sidebarWidth: 500 }, {}],
    ['sidebarWidth 160 is taken', { sidebarWidth: 160 }, { sidebarWidth: 160 }],
    ['readerLayout "left" is refused', { readerLayout: 'left' }, {}],
    ['a column below its minimum refuses all three', { threadColWidths: { from: 200, time: 60, size: 90 } }, {}],
    [
      'numeric texts count as column widths',
      { threadColWidths: { from: '200', time: 80, size: 60 } },
      { threadColWidths: { from: 200, time: 80, size: 60 } },
    ],
    [
      'an hour other than 6 or 12 reads as 0',
      { updateCheckUnits: { hour: 3, day: 2, week: 0, month: 0, year: 0 } },
      { updateCheckUnits: { hour: 0, day: 2, week: 0, month: 0, year: 0 } },
    ],
    ['units with one missing are refused', { updateCheckUnits: { hour: 6, day: 1 } }, {}],
    ['interval hours are rounded', { updateCheckIntervalHours: 47.6 }, { updateCheckIntervalHours: 48 }],
    ['interval hours out of range are refused', { updateCheckIntervalHours: 9000 }, {}],
    ['toolbar keeps its texts in order', { buttons: ['reply', 3, 'bogus', null] }, { toolbar: ['reply', 'bogus'] }],
    [
      'summaryOn keeps numeric keys with boolean values',
      { summaryOn: { '1': true, x: true, '2': 'yes', '3': false } },
      { summaryOn: { '1': true, '3': false } },
    ],
    ['image domains keep non-empty texts', { imgDomains: ['a.com', '', 5] }, { imgDomains: ['a.com'] }],
    ['booleans only as booleans', { notifyOn: 'false', plainTextRead: true }, { plainTextRead: true }],
    ['an array is no document', [1, 2], {}],
  ];
  for (const [name, doc, expected] of cases)
    it(name, () => {
      assert.deepEqual(readUiSettings(doc), expected);
    });

  it('takes "null", empty and broken texts as no file', () => {
    for (const text of ['null', '', '{broken', '"text"', 42]) assert.deepEqual(parseUiConfigText(text), {});
  });

  it('does not let a hostile key reach an object prototype', () => {
    const loaded = parseUiConfigText('{"summaryOn":{"__proto__":{"polluted":true},"7":true}}');
    assert.deepEqual(loaded.summaryOn, { '7': true });
    assert.equal(({} as Record<string, unknown>).polluted, undefined);
  });
});

describe('saving UI settings', () => {
  it('writes in order, each save with every change made before it', async () => {
    const { calls } = recordingBridge();
    const store = createAppStore();
    const first = store.getState().setNotifyOn(false);
    const second = store.getState().setAttPerPage(50);
    await Promise.all([first, second]);
    const saved = calls.filter((c) => c.cmd === 'ui_config_set').map((c) => JSON.parse(String(c.args.json)));
    assert.equal(saved.length, 2);
    assert.equal(saved[0].notifyOn, false);
    assert.equal(saved[1].notifyOn, false);
    assert.equal(saved[1].attPerPage, 50);
    assert.equal(saved[1].version, 1);
    assert.deepEqual(saved[1].buttons, defaultUiSettings().toolbar);
    // The back end's own keys are never part of a page save.
    for (const key of ['credMode', 'helloUnlock', 'windowState']) assert.equal(key in saved[1], false);
  });

  it('goes on after a failed save and reports it', async () => {
    let n = 0;
    recordingBridge((cmd) => {
      if (cmd === 'ui_config_set' && n++ === 0) throw new Error('io: disk full');
      return null;
    });
    const store = createAppStore();
    await Promise.all([store.getState().setPlainTextRead(true), store.getState().setMarkReadOnOpen(false)]);
    assert.equal(n, 2);
    assert.equal(store.getState().err?.tech, 'io: disk full');
  });

  it('all-zero interval units give 24 hours', async () => {
    recordingBridge();
    const store = createAppStore();
    await store.getState().setUpdateCheckIntervalUnits({ hour: 0, day: 0, week: 0, month: 0, year: 0 });
    assert.equal(store.getState().updateCheckIntervalHours, 24);
    await store.getState().setUpdateCheckIntervalUnits({ hour: 12, day: 1, week: 'x' });
    assert.deepEqual(store.getState().updateCheckUnits, { hour: 12, day: 1, week: 0, month: 0, year: 0 });
    assert.equal(store.getState().updateCheckIntervalHours, 36);
    await store.getState().setUpdateCheckIntervalUnits({ year: 3 });
    assert.equal(store.getState().updateCheckIntervalHours, 8760);
  });

  it('keeps toolbar ids once each, in order', async () => {
    const { calls } = recordingBridge();
    const store = createAppStore();
    await store.getState().applyToolbar(['reply', 'reply', 'print', 'compose']);
    assert.deepEqual(store.getState().toolbar, ['reply', 'print', 'compose']);
    assert.deepEqual(JSON.parse(String(calls.at(-1)!.args.json)).buttons, ['reply', 'print', 'compose']);
  });
});

describe('store actions', () => {
  it('setTheme stores the theme and tells the other windows', () => {
    const { calls } = recordingBridge();
    const store = createAppStore();
    store.getState().setTheme('dark');
    assert.equal(store.getState().theme, 'dark');
    assert.deepEqual(calls.at(-1), { cmd: 'event:emit', args: { event: 'sync-theme', payload: 'dark' } });
  });

  it('a refused rule toggle puts the old list back', async () => {
    recordingBridge((cmd) => {
      if (cmd === 'rules_toggle') throw new Error('目标不存在: rule 3');
      return null;
    });
    const store = createAppStore();
    const rule = { id: 3, enabled: true, accountId: null, name: 'r', priority: 0, trigger: 'incoming', conditions: [], actions: [], stopProcessing: false };
    store.setState({ rules: [rule] });
    await store.getState().toggleRule(3, false);
    assert.equal(store.getState().rules[0]!.enabled, true);
    assert.equal(store.getState().err?.user, '目标不存在，可能已被移动或删除。');
  });
});

describe('the chosen account', () => {
  const folders: Record<number, unknown[]> = {
    1: [{ id: 10, accountId: 1, displayName: 'INBOX', specialUse: 'inbox' }],
    2: [{ id: 20, accountId: 2, displayName: 'INBOX', specialUse: 'inbox' }],
  };
  const bridge = (accounts: () => unknown[]) =>
    recordingBridge((cmd, args) => {
      if (cmd === 'list_accounts') return accounts();
      if (cmd === 'list_folders') return folders[Number(args.accountId)] ?? [];
      if (cmd === 'list_threads') return [];
      if (cmd === 'list_threads_count') return 0;
      return null;
    });

  // The pane heads the folders with the expanded account's name.
  for (const { expanded, after } of [
    { expanded: 1, after: 2 },
    { expanded: null, after: null },
  ]) {
    it(`selecting account 2 with ${expanded ?? 'no'} account expanded leaves ${after ?? 'none'} expanded`, async () => {
      bridge(() => []);
      const store = createAppStore();
      store.setState({ expandedAccountId: expanded, selectedAccountId: 1 });
      await store.getState().selectAccount(2);
      const s = store.getState();
      assert.equal(s.expandedAccountId, after);
      assert.deepEqual(s.folders.map((f) => f.accountId), [2]);
    });
  }

  it('folding an account that is not the chosen one chooses it folded', async () => {
    bridge(() => []);
    const store = createAppStore();
    store.setState({ expandedAccountId: 1, selectedAccountId: null });
    await store.getState().toggleAccountExpanded(1);
    assert.equal(store.getState().expandedAccountId, null);
    assert.equal(store.getState().selectedAccountId, 1);
  });

  for (const { name, listed, selected } of [
    { name: 'an account removed with its mail is chosen no more', listed: [{ id: 1 }], selected: null },
    { name: 'an account deleted and kept disabled is shown and chosen no more', listed: [{ id: 1 }, { id: 2, isEnabled: false }], selected: null },
    { name: 'an account still listed stays chosen', listed: [{ id: 1 }, { id: 2, isEnabled: true }], selected: 2 },
  ]) {
    it(name, async () => {
      bridge(() => listed);
      const store = createAppStore();
      await store.getState().selectAccount(2);
      store.setState({ threads: [{ threadId: 5 } as never] });
      await store.getState().refreshAccounts();
      const s = store.getState();
      assert.equal(s.selectedAccountId, selected);
      assert.deepEqual(s.accounts.map((a) => a.id), selected === null ? [1] : [1, 2]);
      assert.equal(s.folders.length, selected === null ? 0 : 1);
      if (selected === null) assert.deepEqual(s.threads, []);
    });
  }
});

describe('init', () => {
  const answers = (overrides: Record<string, unknown> = {}) => (cmd: string) => {
    if (cmd in overrides) {
      const v = overrides[cmd];
      if (v instanceof Error) throw v;
      return v;
    }
    switch (cmd) {
      case 'app_info':
        return { dataDir: '/d', dataMode: 'explicit', migratedFrom: null };
      case 'list_accounts':
        return [{ id: 4, email: 'a@b.c' }];
      case 'ui_config_get':
        return JSON.stringify({ threadPerPage: 50, credMode: 'portable' });
      case 'list_folders':
        return [{ id: 40, accountId: 4, displayName: 'INBOX' }];
      case 'folder_unread_counts':
        return '[{"folderId":40,"unread":2},{"bad":1}]';
      case 'list_threads':
        return [];
      case 'list_threads_count':
        return 0;
      case 'rules_list':
        return [];
      case 'master_password_mode':
        return 'windows-dpapi';
      default:
        return null;
    }
  };
  const settle = () => new Promise((r) => setTimeout(r, 10));

  it('loads facts, accounts, settings and the first account', async () => {
    const { calls } = recordingBridge(answers());
    const store = createAppStore();
    await store.getState().init();
    await settle();
    const s = store.getState();
    assert.equal(s.err, null);
    assert.equal(s.threadPerPage, 50);
    assert.equal(s.expandedAccountId, 4);
    assert.deepEqual(s.folderUnread, { 40: 2 });
    assert.equal(s.folders.length, 1);
    assert.equal(s.masterMode, 'windows-dpapi');
    const order = calls.map((c) => c.cmd);
    assert.deepEqual(order.slice(0, 3), ['app_info', 'list_accounts', 'ui_config_get']);
    assert.ok(order.includes('event:listen'));
    // No account is selected yet: the list stays empty until the user picks one.
    assert.equal(calls.some((c) => c.cmd === 'list_threads'), false);
    assert.deepEqual(s.threads, []);
  });

  it('asks for its four reads and its subscriptions before the first answer, and applies the answers in order', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const answer = answers();
    const { calls } = recordingBridge((cmd) => (cmd === 'app_info' ? held.then(() => answer(cmd)) : answer(cmd)));
    const store = createAppStore();
    const done = store.getState().init();
    await settle();
    assert.deepEqual(
      calls.map((c) => c.cmd),
      ['app_info', 'list_accounts', 'ui_config_get', 'master_password_mode', 'event:listen', 'event:listen', 'event:listen'],
    );
    // Nothing is applied before the facts are in.
    assert.deepEqual(store.getState().accounts, []);
    assert.equal(store.getState().threadPerPage, 20);
    release();
    await done;
    const s = store.getState();
    assert.equal(s.accounts.length, 1);
    assert.equal(s.threadPerPage, 50);
    assert.equal(s.masterMode, 'windows-dpapi');
  });

  it('resolves once the first account\'s folders are in, and still when they fail', async () => {
    for (const fails of [false, true]) {
      let release: () => void = () => {};
      const held = new Promise<void>((r) => (release = r));
      const answer = answers(fails ? { list_folders: new Error('io: denied') } : {});
      recordingBridge((cmd) => (cmd === 'list_folders' ? held.then(() => answer(cmd)) : answer(cmd)));
      const store = createAppStore();
      let resolved = false;
      const done = store.getState().init().then(() => (resolved = true));
      await settle();
      assert.equal(resolved, false, fails ? 'a failing folder list' : 'a folder list');
      assert.equal(store.getState().masterMode, 'windows-dpapi');
      release();
      await done;
      assert.equal(store.getState().folders.length, fails ? 0 : 1);
      assert.equal(store.getState().err, null);
    }
  });

  it('shows only the first failure when every read fails, and leaves none of them unhandled', async () => {
    const fail = (text: string) => new Error(text);
    recordingBridge(
      answers({
        app_info: fail('应用核心尚未就绪（主密码解锁前不可用）'),
        list_accounts: fail('db poisoned: x'),
        ui_config_get: fail('io: denied'),
        master_password_mode: fail('io: denied'),
      }),
    );
    const store = createAppStore();
    await store.getState().init();
    await settle();
    assert.equal(store.getState().err?.tech, '应用核心尚未就绪（主密码解锁前不可用）');
    assert.deepEqual(store.getState().accounts, []);
    assert.equal(store.getState().masterMode, '');
  });

  it('reports a failed start in the error dialog and stays usable', async () => {
    recordingBridge(answers({ list_accounts: new Error('应用核心尚未就绪（主密码解锁前不可用）') }));
    const store = createAppStore();
    await store.getState().init();
    assert.equal(store.getState().err?.tech, '应用核心尚未就绪（主密码解锁前不可用）');
    assert.deepEqual(store.getState().accounts, []);
  });

  it('keeps its subscriptions after a start, and ends every one after a failed start', async () => {
    const subscribed = (calls: { cmd: string; args: Record<string, unknown> }[]) => {
      const events = new Set<unknown>();
      for (const c of calls) {
        if (c.cmd === 'event:listen') events.add(c.args.event);
        if (c.cmd === 'event:unlisten') events.delete(c.args.event);
      }
      return [...events].sort();
    };
    const cases: [string, Record<string, unknown>, string[]][] = [
      ['a start', {}, ['sync-all-state', 'sync-event', 'sync-progress-ask']],
      ['a start without facts', { app_info: new Error('应用核心尚未就绪（主密码解锁前不可用）') }, []],
      ['a start without accounts', { list_accounts: { not: 'a list' } }, []],
    ];
    for (const [name, overrides, expected] of cases) {
      const { calls } = recordingBridge(answers(overrides));
      const store = createAppStore();
      await store.getState().init();
      await settle();
      assert.deepEqual(subscribed(calls), expected, name);
    }
  });

  it('takes an answer of the wrong shape as a failure', async () => {
    recordingBridge(answers({ list_accounts: { not: 'a list' } }));
    const store = createAppStore();
    await store.getState().init();
    assert.match(store.getState().err?.tech ?? '', /list_accounts/);
    assert.deepEqual(store.getState().accounts, []);
  });

  it('keeps the defaults without a message when the settings cannot be read', async () => {
    recordingBridge(answers({ ui_config_get: new Error('io: denied') }));
    const store = createAppStore();
    await store.getState().init();
    assert.equal(store.getState().err, null);
    assert.equal(store.getState().threadPerPage, 20);
  });
});
