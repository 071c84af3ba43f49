// The store's mail actions against a recording bridge: loading lists (a
// folder, the trash, a search), stale answers, opening a thread, the
// selection, and fetch runs with their events and notifications.

import assert from 'node:assert/strict';
import { afterEach, describe, it, mock } from 'node:test';
import { createAppStore } from '../../src/lib/store';
import type { FolderDto, ThreadSummaryDto } from '../../src/lib/types';
import { folder as fixtureFolder } from '../fake/fixtures';
import { recordingBridge } from './recording-bridge';

function row(threadId: number, extra: Partial<ThreadSummaryDto> = {}): ThreadSummaryDto {
  return {
    threadId,
    accountId: 1,
    lastMessageId: threadId * 10,
    subject: `s${threadId}`,
    fromText: 'a@b.c',
    snippet: '',
    lastAt: 1_000_000 - threadId,
    unreadCount: 0,
    messageCount: 1,
    isPinned: false,
    isMuted: false,
    flags: 1,
    hasAttachments: false,
    totalSize: 10,
    ...extra,
  };
}

const folder = (id: number, specialUse: string | null) => fixtureFolder(id, 1, `f${id}`, specialUse);

const settle = (ms = 5) => new Promise((r) => setTimeout(r, ms));

function storeOn(folders: FolderDto[], selectedFolderId: number) {
  const store = createAppStore();
  store.setState({ selectedAccountId: 1, folders, selectedFolderId });
  return store;
}

describe('loading the thread list', () => {
  it('drops deleted rows from a folder page and lowers the total by their number', async () => {
    const page = Array.from({ length: 20 }, (_, i) => row(i + 1, { flags: i === 3 || i === 9 ? 1 | 8 : 1 }));
    const { calls } = recordingBridge((cmd) =>
      cmd === 'list_threads' ? page : cmd === 'list_threads_count' ? 45 : cmd === 'folder_unread_counts' ? '[]' : null,
    );
    const store = storeOn([folder(11, 'inbox')], 11);
    await store.getState().loadThreads(true);
    assert.equal(store.getState().threads.length, 18);
    assert.equal(store.getState().threadsTotal, 43);
    assert.deepEqual(calls.find((c) => c.cmd === 'list_threads')!.args, { accountId: 1, folderId: 11, offset: 0, limit: 20 });
  });

  it('reads one page of the trash view per load, however large the account', async () => {
    // The back end merges the trash folder with the threads deleted
    // elsewhere; the page asks for what it shows, and the deleted rows stay.
    const page = Array.from({ length: 100 }, (_, i) => row(900 + i, { flags: i % 2 ? 9 : 1 }));
    const { calls } = recordingBridge((cmd) =>
      cmd === 'list_threads' ? page : cmd === 'list_threads_count' ? 100_000 : cmd === 'folder_unread_counts' ? '[]' : null,
    );
    const store = storeOn([folder(11, 'inbox'), folder(14, 'trash')], 14);
    store.setState({ threadPerPage: 100 });
    await store.getState().loadThreads(true);
    await store.getState().setThreadPage(9);
    assert.equal(store.getState().threadsTotal, 100_000);
    assert.equal(store.getState().threads.length, 100);
    const lists = calls.filter((c) => c.cmd === 'list_threads').map((c) => c.args);
    assert.deepEqual(lists, [
      { accountId: 1, folderId: 14, offset: 0, limit: 100, withDeleted: true },
      { accountId: 1, folderId: 14, offset: 900, limit: 100, withDeleted: true },
    ]);
    assert.deepEqual(
      calls.filter((c) => c.cmd === 'list_threads_count').map((c) => c.args),
      [
        { accountId: 1, folderId: 14, withDeleted: true },
        { accountId: 1, folderId: 14, withDeleted: true },
      ],
    );
  });

  it('asks for the page and its count ahead of the unread counts, and shows the rows with their total', async () => {
    // The store answers one call at a time: the page the user waits for and
    // its count go first. Rows shown before their count would sit under the
    // pager of the list before, its total and its pages.
    let countIn: (n: number) => void = () => {};
    const { calls } = recordingBridge((cmd) =>
      cmd === 'list_threads'
        ? [row(1), row(2)]
        : cmd === 'list_threads_count'
          ? new Promise<number>((r) => (countIn = r))
          : cmd === 'folder_unread_counts'
            ? '[]'
            : null,
    );
    const store = storeOn([folder(11, 'inbox')], 11);
    store.setState({ threadsTotal: 7 });
    const load = store.getState().loadThreads(true);
    await settle();
    assert.deepEqual(
      calls.map((c) => c.cmd),
      ['list_threads', 'list_threads_count', 'folder_unread_counts'],
    );
    assert.deepEqual(store.getState().threads, [], 'no rows before their count is in');
    assert.equal(store.getState().threadsLoading, true);
    countIn(40);
    await load;
    assert.deepEqual(store.getState().threads.map((r) => r.threadId), [1, 2]);
    assert.equal(store.getState().threadsTotal, 40);
    assert.equal(store.getState().threadsLoading, false);
  });

  it('applies only the answer of the latest load', async () => {
    let n = 0;
    recordingBridge((cmd) => {
      if (cmd === 'list_threads') {
        const mine = ++n;
        return new Promise((r) => setTimeout(() => r([row(mine)]), mine === 1 ? 30 : 1));
      }
      return cmd === 'list_threads_count' ? 1 : cmd === 'folder_unread_counts' ? '[]' : null;
    });
    const store = storeOn([folder(11, 'inbox')], 11);
    const first = store.getState().loadThreads(true);
    const second = store.getState().loadThreads(true);
    await Promise.all([first, second]);
    assert.deepEqual(store.getState().threads.map((r) => r.threadId), [2]);
  });

  it('searches the whole account with the count beside the page', async () => {
    const { calls } = recordingBridge((cmd) =>
      cmd === 'search_threads' ? [row(7)] : cmd === 'search_threads_count' ? 31 : cmd === 'folder_unread_counts' ? '[]' : null,
    );
    const store = storeOn([folder(11, 'inbox')], 11);
    await store.getState().setSearch('  附件下载 ');
    assert.equal(store.getState().searchActive, true);
    assert.equal(store.getState().threadsTotal, 31);
    assert.deepEqual(calls.find((c) => c.cmd === 'search_threads')!.args, { query: '附件下载', accountId: 1, offset: 0, limit: 20 });
    await store.getState().setSearch('   ');
    assert.equal(store.getState().searchActive, false);
  });

  it('choosing a folder while no account is selected selects the folder\'s account', async () => {
    const { calls } = recordingBridge((cmd) => (cmd === 'list_threads' ? [row(1)] : cmd === 'list_threads_count' ? 1 : '[]'));
    const store = createAppStore();
    store.setState({ expandedAccountId: 1, folders: [folder(11, 'inbox')] });
    await store.getState().selectFolder(11);
    assert.equal(store.getState().selectedAccountId, 1);
    assert.equal(store.getState().threads.length, 1);
    assert.ok(calls.some((c) => c.cmd === 'list_threads'));
  });

  it('takes only 20, 50 or 100 rows a page and saves the choice', async () => {
    const { calls } = recordingBridge((cmd) => (cmd === 'list_threads' ? [] : cmd === 'list_threads_count' ? 0 : '[]'));
    const store = storeOn([folder(11, 'inbox')], 11);
    store.setState({ multiSelectedIds: [1], threadPage: 3 });
    await store.getState().setThreadPerPage(30);
    assert.equal(store.getState().threadPerPage, 20);
    assert.equal(store.getState().threadPage, 0);
    assert.deepEqual(store.getState().multiSelectedIds, []);
    assert.equal(JSON.parse(String(calls.find((c) => c.cmd === 'ui_config_set')!.args.json)).threadPerPage, 20);
  });
});

describe('opening a thread', () => {
  afterEach(() => mock.timers.reset());

  it('drops a slow answer for a thread the user has left', async () => {
    recordingBridge((cmd, a) => {
      if (cmd !== 'get_message') return null;
      const id = Number(a.messageId);
      const view = { record: { id, folderId: 11 }, plainHtml: '', safeHtml: null, links: [] };
      return new Promise((r) => setTimeout(() => r(view), id === 10 ? 40 : 1));
    });
    const store = storeOn([folder(11, 'inbox')], 11);
    store.setState({ markReadOnOpen: false });
    const slow = store.getState().openThread(row(1));
    const fast = store.getState().openThread(row(2));
    await Promise.all([slow, fast]);
    assert.equal(store.getState().selectedThreadId, 2);
    assert.equal(store.getState().message?.record.id, 20);
    assert.equal(store.getState().messageLoading, false);
  });

  it('drops the answer when the reader was closed meanwhile', async () => {
    recordingBridge((cmd) =>
      cmd === 'get_message' ? new Promise((r) => setTimeout(() => r({ record: { id: 10 } }), 10)) : null,
    );
    const store = storeOn([folder(11, 'inbox')], 11);
    const open = store.getState().openThread(row(1));
    store.getState().closeMessage();
    await open;
    assert.equal(store.getState().message, null);
  });

  it('marks an unread thread read, lowers its folder badge at once and reads the badges 4 s later', async () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    const { calls } = recordingBridge((cmd) => {
      if (cmd === 'get_message') return { record: { id: 10, folderId: 11 }, plainHtml: '', safeHtml: null, links: [] };
      if (cmd === 'folder_unread_counts') return '[{"folderId":11,"unread":4}]';
      return null;
    });
    const store = storeOn([folder(11, 'inbox')], 11);
    store.setState({ folderUnread: { 11: 5 } });
    await store.getState().openThread(row(1, { flags: 0, unreadCount: 1 }));
    assert.equal(store.getState().folderUnread[11], 4);
    assert.equal(store.getState().readSet[1], true);
    assert.deepEqual(calls.find((c) => c.cmd === 'set_message_flags')!.args, { messageId: 10, flags: 1 });
    assert.equal(calls.filter((c) => c.cmd === 'folder_unread_counts').length, 0);
    mock.timers.tick(3999);
    assert.equal(calls.filter((c) => c.cmd === 'folder_unread_counts').length, 0);
    mock.timers.tick(1);
    assert.equal(calls.filter((c) => c.cmd === 'folder_unread_counts').length, 1);
  });
});

describe('selection', () => {
  it('resets, toggles and selects ranges from the anchor on the page', () => {
    recordingBridge();
    const store = createAppStore();
    store.setState({ threads: [1, 2, 3, 4, 5].map((id) => row(id)) });
    const s = () => store.getState();
    s().multiSelect(2, 'reset');
    s().multiSelect(4, 'toggle');
    assert.deepEqual(s().multiSelectedIds, [2, 4]);
    s().multiSelect(2, 'toggle');
    assert.deepEqual(s().multiSelectedIds, [4]);
    // The toggle made 2 the anchor.
    s().multiSelect(4, 'range');
    assert.deepEqual(s().multiSelectedIds, [2, 3, 4]);
    assert.equal(s().shiftAnchor, 2);
    s().multiSelect(99, 'range');
    assert.deepEqual(s().multiSelectedIds, [99]);
    s().clearMultiSelect();
    assert.deepEqual([s().multiSelectedIds, s().shiftAnchor], [[], null]);
  });
});

describe('fetch runs', () => {
  afterEach(() => {
    delete (globalThis as { Notification?: unknown }).Notification;
  });

  function notificationStub(permission = 'granted') {
    const shown: { title: string; body: string }[] = [];
    class FakeNotification {
      static permission = permission;
      static requestPermission = async () => permission;
      onclick: (() => void) | null = null;
      constructor(title: string, options: { body: string }) {
        shown.push({ title, body: options.body });
      }
      close() {}
    }
    (globalThis as { Notification?: unknown }).Notification = FakeNotification;
    return shown;
  }

  function runWith(states: unknown[], events: unknown[] = [], visible = true) {
    const shown = notificationStub();
    const bridge = recordingBridge((cmd) => {
      if (cmd === 'sync_all_sequential') {
        const store = current!;
        for (const e of events) store.getState().applySyncEvent(e);
        for (const st of states) store.getState().applySyncAllState(st);
        return null;
      }
      if (cmd === 'window:is_visible') return visible;
      if (cmd === 'notification:is_permission_granted') return true;
      if (cmd === 'list_threads') return [];
      if (cmd === 'list_threads_count') return 0;
      if (cmd === 'folder_unread_counts') return '[]';
      if (cmd === 'list_folders') return [];
      return null;
    });
    const current = createAppStore();
    current.setState({
      accounts: [
        { id: 1, email: 'a@x.cn', displayName: null, color: null, provider: 'custom', authType: 'password', isEnabled: true },
        { id: 2, email: 'b@x.cn', displayName: null, color: null, provider: 'custom', authType: 'password', isEnabled: true },
      ],
    });
    return { store: current, shown, calls: bridge.calls };
  }

  it('a failing second account: failure status and dialog, no new-mail notification', async () => {
    const { store, shown } = runWith([
      { accountId: 1, email: 'a@x.cn', state: 'done', pulledNew: 4, detail: '' },
      { accountId: 2, email: 'b@x.cn', state: 'failed', pulledNew: 0, detail: '认证失败: 535' },
    ]);
    await store.getState().syncAllAccounts();
    const s = store.getState();
    assert.equal(s.syncActive, false);
    assert.equal(s.syncStatus, '收取失败：b@x.cn：认证失败: 535');
    assert.deepEqual([s.syncHuman.kind, s.syncHuman.detail, s.syncHuman.accountId], ['failed', 'b@x.cn：认证失败: 535', null]);
    assert.equal(s.err?.tech, '收取失败：b@x.cn：认证失败: 535');
    assert.deepEqual(shown, []);
  });

  it('three new messages with notifications on show one notification', async () => {
    const { store, shown } = runWith([{ accountId: 1, email: 'a@x.cn', state: 'done', pulledNew: 3, detail: '' }]);
    await store.getState().syncAccount(1);
    await settle();
    assert.deepEqual(shown, [{ title: 'Orvan 沃文', body: '收到 3 封新邮件' }]);
    assert.equal(store.getState().syncStatus, '收取完成');
    assert.equal(store.getState().syncHuman.kind, 'done');
  });

  it('tells of a failure by the framework only while the window is hidden', async () => {
    const failed = { accountId: 2, email: '', state: 'failed', pulledNew: 0, detail: 'x'.repeat(300) };
    const hidden = runWith([failed], [], false);
    await hidden.store.getState().syncAllAccounts();
    await settle();
    const sent = hidden.calls.filter((c) => c.cmd === 'notification:notify');
    assert.equal(sent.length, 1);
    assert.equal(sent[0]!.args.title, 'Orvan 收取失败');
    assert.equal(String(sent[0]!.args.body), `账号 2：${'x'.repeat(300)}`.slice(0, 120));
    const shownRun = runWith([failed], [], true);
    await shownRun.store.getState().syncAllAccounts();
    await settle();
    assert.equal(shownRun.calls.filter((c) => c.cmd === 'notification:notify').length, 0);
  });

  it('drops a second request while a run is active', async () => {
    const { store, calls } = runWith([]);
    store.setState({ syncActive: true });
    await store.getState().syncAllAccounts();
    assert.equal(calls.filter((c) => c.cmd === 'sync_all_sequential').length, 0);
  });

  it('follows the progress events; a fetched message without a folder keeps the folder', () => {
    recordingBridge();
    const store = createAppStore();
    const s = () => store.getState();
    s().applySyncEvent({ accountId: 1, kind: 'Started', folder: null, detail: '' });
    assert.equal(s().syncHuman.kind, 'connecting');
    s().applySyncEvent({ accountId: 1, kind: 'FolderSynced', folder: 'INBOX', detail: '12 new' });
    s().applySyncEvent({ accountId: 1, kind: 'MessageFetched', folder: null, detail: 'uid 7' });
    assert.deepEqual([s().syncHuman.kind, s().syncHuman.folder, s().syncHuman.detail], ['folder', 'INBOX', 'uid 7']);
    assert.equal(s().syncStatus, 'MessageFetched uid 7');
    s().applySyncEvent(null);
    s().applySyncEvent('garbage');
    for (let i = 0; i < 250; i++) s().applySyncEvent({ accountId: 1, kind: 'MessageFetched', folder: 'INBOX', detail: String(i) });
    assert.equal(s().syncEvents.length, 200);
    assert.equal(s().syncEvents.at(-1)!.detail, '249');
  });
});
