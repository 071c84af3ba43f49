// Mail actions in Chromium against the bridge fake: the toolbar, every
// keyboard shortcut, the command palette, flags on fresh words, batch
// delete over 500 threads with a failure in the middle, moves and copies,
// junk, printing, and the folder pane's account menu.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { inboxThreads, messageIdOf } from '../fake/fixtures';
import { startHarness, type Harness, type OpenOptions, type TestPage } from '../harness/browser';
import { MAIL_VIEW as VIEW, openInbox as openMailInbox } from '../harness/mail';
import { sawToast, TOAST_RECORDER } from '../harness/toasts';

// The toasts, and the print frame's document as it is written (the frame
// goes a second after printing, which a loaded machine can miss).
const PAGE_RECORDERS = `${TOAST_RECORDER}
window.__printed = [];
new MutationObserver((changes) => {
  for (const c of changes)
    for (const n of c.addedNodes)
      if (n instanceof HTMLIFrameElement && n.classList.contains('print-frame'))
        queueMicrotask(() => window.__printed.push({ sandbox: n.getAttribute('sandbox'), html: n.contentDocument.documentElement.outerHTML }));
}).observe(document, { subtree: true, childList: true });
`;

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const ALL_BUTTONS = ['receive', 'receiveAll', 'compose', 'reply', 'replyAll', 'forward', 'delete', 'junk', 'searchFocus', 'send', 'print', 'moveTo', 'starred', 'markRead', 'markUnread'];
const uiConfig = (doc: Record<string, unknown>) => ({ ui_config_get: { value: JSON.stringify(doc) } });

const openInbox = (options: OpenOptions = {}) => openMailInbox(h, { initScript: PAGE_RECORDERS, ...options });

const row = (t: TestPage, i: number) => t.page.locator(`.tl-row[data-index="${i}"]`);
const tool = (t: TestPage, id: string) => t.page.locator(`.tool-btn[data-tool="${id}"]`);
const composeForm = (t: TestPage) => t.page.locator('.compose-form');
const flagsCalls = async (t: TestPage) => (await t.calls('set_message_flags')).map((c) => c.args);

async function openThread(t: TestPage, i: number) {
  const before = (await t.calls('get_message')).length;
  await row(t, i).click();
  await t.waitForCall('get_message', before + 1);
  await t.page.locator('.msg-subject').waitFor();
}

async function pick(t: TestPage, ...indexes: number[]) {
  for (const i of indexes) await row(t, i).click({ modifiers: ['Control'] });
  await t.page.getByText(`已选 ${indexes.length} 封`).waitFor();
}

describe('toolbar', () => {
  it('shows the chosen buttons, leaves unknown ids out, and enables them by what is open or picked', async () => {
    const t = await openInbox({ answers: uiConfig({ buttons: [...ALL_BUTTONS, 'explode'] }) });
    const ids = await t.page.locator('.tool-btn').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.tool));
    assert.deepEqual(ids, ALL_BUTTONS);
    const enabled = async () => {
      const out: string[] = [];
      for (const id of ALL_BUTTONS) if (await tool(t, id).isEnabled()) out.push(id);
      return out;
    };
    assert.deepEqual(await enabled(), ['receive', 'receiveAll', 'compose', 'searchFocus', 'send']);
    await pick(t, 1, 2);
    // Only delete and junk act on a picked set without an open message.
    assert.deepEqual(await enabled(), ['receive', 'receiveAll', 'compose', 'delete', 'junk', 'searchFocus', 'send']);
    await t.page.getByRole('button', { name: /取消选择|✕/ }).first().click().catch(() => {});
    await t.close();
  });

  it('replies, replies to all without the own addresses, forwards, and composes', async () => {
    const t = await openInbox({ answers: uiConfig({ buttons: ALL_BUTTONS }) });
    // The long conversation: its recipients name both accounts.
    await openThread(t, 1);
    await tool(t, 'replyAll').click();
    await composeForm(t).waitFor();
    assert.equal(
      await t.page.locator('#compose-to').inputValue(),
      'Build Bot <ci@example.net>, 王芳 <wang.fang@example.com>, li.lei@corp.example.cn, zhang.wei@example.com',
    );
    // The subject already starts with "Re:": no second one.
    assert.equal(await composeForm(t).getByLabel('主题').inputValue(), inboxThreads()[1]!.subject);
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await tool(t, 'reply').click();
    assert.equal(await t.page.locator('#compose-to').inputValue(), 'Build Bot <ci@example.net>');
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await tool(t, 'forward').click();
    assert.equal(await t.page.locator('#compose-to').inputValue(), '');
    assert.match(await composeForm(t).getByLabel('主题').inputValue(), /^Fw: /);
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await tool(t, 'compose').click();
    assert.equal(await composeForm(t).getByLabel('主题').inputValue(), '');
    await t.close();
  });

  it('stars, reads and unreads on the flags the message has now, not on those the list was loaded with', async () => {
    const t = await openInbox({ answers: uiConfig({ buttons: ALL_BUTTONS }) });
    // Thread 5: read, no star. A rule stars it after the list was loaded.
    await openThread(t, 5);
    await t.page.evaluate((id) => window.__fake!.mail.setFlags(id, 1 | 4 | 2), messageIdOf(5));
    await tool(t, 'markUnread').click();
    await t.page.waitForFunction(() => window.__fake!.calls.some((c) => c.cmd === 'set_message_flags' && c.args.flags !== 7));
    assert.deepEqual((await flagsCalls(t)).at(-1), { messageId: messageIdOf(5), flags: 2 | 4 });
    // Thread 4 has a star: the star button takes it off, and only it.
    await openThread(t, 4);
    const n = (await flagsCalls(t)).length;
    await tool(t, 'starred').click();
    await t.waitForCall('set_message_flags', n + 1);
    assert.deepEqual((await flagsCalls(t)).at(-1), { messageId: messageIdOf(4), flags: 1 });
    await tool(t, 'markRead').click();
    await t.waitForCall('set_message_flags', n + 2);
    assert.deepEqual((await flagsCalls(t)).at(-1), { messageId: messageIdOf(4), flags: 1 });
    await t.close();
  });

  it('deletes the open message keeping its flags, sends every outbox and asks for an account to fetch', async () => {
    const t = await h.open('index.html', { viewport: VIEW, initScript: PAGE_RECORDERS, answers: uiConfig({ buttons: ALL_BUTTONS }) });
    await t.waitForCall('main_window_ready');
    await tool(t, 'receive').click();
    await sawToast(t, '请先选择一个账号');
    await tool(t, 'send').click();
    await t.waitForCall('process_outbox', 2);
    assert.deepEqual((await t.calls('process_outbox')).map((c) => c.args), [
      { accountId: 1, maxItems: 100 },
      { accountId: 2, maxItems: 100 },
    ]);
    await sawToast(t, '队列已处理');
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
    await openThread(t, 4);
    await tool(t, 'delete').click();
    await t.page.locator('.msg-subject').waitFor({ state: 'detached' });
    assert.deepEqual((await flagsCalls(t)).at(-1), { messageId: messageIdOf(4), flags: 1 | 4 | 8 });
    await sawToast(t, '已删除');
    await t.close();
  });

  it('prints the open message into a frame of its own that runs nothing', async () => {
    const t = await openInbox({ answers: uiConfig({ buttons: ALL_BUTTONS }) });
    await openThread(t, 6);
    await tool(t, 'print').click();
    await t.page.waitForFunction(() => (window as unknown as { __printed: unknown[] }).__printed.length > 0);
    const [printed] = await t.page.evaluate(() => (window as unknown as { __printed: { sandbox: string; html: string }[] }).__printed);
    assert.equal(printed!.sandbox, 'allow-same-origin allow-modals');
    const doc = printed!.html;
    assert.match(doc, /<h1>会议室预订确认：3 号楼 12 层<\/h1>/);
    // Header texts lose the characters that would make markup.
    assert.match(doc, /发件人:<\/td><td>王芳 wang\.fang@example\.com<\/td>/);
    assert.match(doc, /大小:<\/td><td>\d+ B/);
    assert.match(doc, /color:#1f2937/);
    const frame = t.page.locator('iframe.print-frame');
    await frame.waitFor({ state: 'detached' });
    await t.close();
  });
});

describe('keyboard shortcuts', () => {
  it('Ctrl shortcuts: compose, settings, folder pane, palette, search, accounts, and F5', async () => {
    const t = await openInbox();
    const key = async (combo: string) => {
      await t.page.locator('body').click({ position: { x: 700, y: 20 } }).catch(() => {});
      await t.page.keyboard.press(combo);
    };
    await key('Control+n');
    await composeForm(t).waitFor();
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await key('Control+,');
    await t.page.locator('.settings-page').waitFor();
    await t.page.keyboard.press('Escape');
    await t.page.locator('.settings-page').waitFor({ state: 'detached' });
    await key('Control+\\');
    await t.page.locator('.folder-pane').waitFor({ state: 'detached' });
    await key('Control+\\');
    await t.page.locator('.folder-pane').waitFor();
    await key('Control+k');
    await t.page.getByRole('dialog', { name: '命令面板' }).waitFor();
    await t.page.keyboard.press('Escape');
    await t.page.getByRole('dialog', { name: '命令面板' }).waitFor({ state: 'detached' });
    await key('Control+f');
    assert.equal(await t.page.evaluate(() => document.activeElement?.id), 'orvan-search');
    await t.page.locator('.tl-scroll').focus();
    const loads = (await t.calls('list_threads')).length;
    await t.page.keyboard.press('F5');
    await t.waitForCall('list_threads', loads + 1);
    assert.equal((await t.calls('list_threads')).at(-1)!.args.offset, 0);
    await key('Control+3');
    assert.deepEqual((await t.waitForCall('list_folders', 2)).args, { accountId: 2 });
    await key('Control+9');
    await key('Control+1');
    await t.page.locator('.tl-row').first().waitFor({ state: 'detached' });
    assert.equal(await t.page.locator('.tl-row').count(), 0);
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });

  it('letter keys open threads, compose, reply and forward, and close, but never while typing', async () => {
    const t = await openInbox();
    await t.page.locator('.tl-scroll').focus();
    await t.page.locator('body').focus();
    await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await t.page.keyboard.press('j');
    assert.equal((await t.waitForCall('get_message')).args.messageId, messageIdOf(0));
    await t.page.keyboard.press('ArrowDown');
    assert.equal((await t.waitForCall('get_message', 2)).args.messageId, messageIdOf(1));
    await t.page.keyboard.press('k');
    assert.equal((await t.waitForCall('get_message', 3)).args.messageId, messageIdOf(0));
    await t.page.keyboard.press('Enter');
    await t.waitForCall('get_message', 4);
    await t.page.locator('.msg-subject').waitFor();
    await t.page.keyboard.press('r');
    await composeForm(t).waitFor();
    assert.equal(await t.page.locator('#compose-to').inputValue(), '效率周刊 <news@mail.shop.example.com>');
    // The quick reply carries no source: no offer of its attachments.
    assert.equal(await composeForm(t).getByRole('checkbox', { name: /带上原邮件附件/ }).count(), 0);
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await t.page.keyboard.press('F');
    await composeForm(t).waitFor();
    assert.match(await composeForm(t).getByLabel('主题').inputValue(), /^Fw: /);
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await t.page.keyboard.press('C');
    await composeForm(t).waitFor();
    // Escape belongs to the form while it is open.
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await t.page.keyboard.press('Escape');
    await t.page.locator('.msg-subject').waitFor({ state: 'detached' });
    // Typed into the search box, letters are text.
    const actionCalls = async () =>
      (await t.calls()).filter((c) => ['get_message', 'set_message_flags', 'move_message', 'list_thread_messages'].includes(c.cmd)).length;
    const before = await actionCalls();
    await t.page.locator('#orvan-search').pressSequentially('jkcrf#!seu');
    await t.page.waitForTimeout(400);
    assert.equal(await composeForm(t).count(), 0);
    assert.equal(await t.page.getByRole('dialog').count(), 0);
    assert.equal(await actionCalls(), before);
    await t.close();
  });

  it('Enter on a focused control is the control\'s own; j, k and Enter do nothing on the settings page', async () => {
    const t = await openInbox();
    const opened = async () => (await t.calls('get_message')).length;
    const controls = [
      // A button: Enter presses it.
      { name: 'toolbar button', focus: tool(t, 'compose'), then: () => composeForm(t).waitFor() },
      { name: 'pager page button', focus: t.page.locator('.pg-num').nth(1), then: () => t.page.locator('.pg-current', { hasText: '2' }).waitFor() },
      // A row that acts as a button: its own Enter opens the folder.
      { name: 'folder row', focus: t.page.locator('.fp-row', { hasText: '草稿箱' }), then: () => t.page.locator('.fp-row.selected', { hasText: '草稿箱' }).waitFor() },
    ];
    for (const c of controls) {
      const before = await opened();
      await c.focus.focus();
      await t.page.keyboard.press('Enter');
      await c.then();
      await t.page.waitForTimeout(200);
      assert.equal(await opened(), before, c.name);
      if (await composeForm(t).count()) await composeForm(t).getByRole('button', { name: '关闭' }).click();
    }

    await t.page.keyboard.press('Control+,');
    await t.page.locator('.settings-page').waitFor();
    await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const before = await opened();
    for (const key of ['j', 'k', 'ArrowDown', 'ArrowUp', 'Enter']) await t.page.keyboard.press(key);
    await t.page.waitForTimeout(300);
    assert.equal(await opened(), before);
    await t.close();
  });

  it('on two or more picked threads: e moves, # deletes, ! junks, s stars, u unreads', async () => {
    const t = await openInbox();
    await pick(t, 5, 6);
    await t.page.locator('.tl-scroll').focus();
    await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const dialog = t.page.getByRole('dialog');
    await t.page.keyboard.press('e');
    await dialog.getByText('移动到').first().waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
    await t.page.keyboard.press('#');
    await dialog.getByText('批量删除').first().waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
    await t.page.keyboard.press('!');
    await dialog.getByText('移到垃圾邮件').first().waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
    // Neither has a star: s puts it on both.
    await t.page.keyboard.press('s');
    await t.waitForCall('set_message_flags', 2);
    assert.deepEqual(await flagsCalls(t), [
      { messageId: messageIdOf(5), flags: 1 | 4 },
      { messageId: messageIdOf(6), flags: 1 | 4 },
    ]);
    await pick(t, 5, 6);
    await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    // Both starred now: s takes the stars off.
    await t.page.keyboard.press('S');
    await t.waitForCall('set_message_flags', 4);
    assert.deepEqual((await flagsCalls(t)).slice(2), [
      { messageId: messageIdOf(5), flags: 1 },
      { messageId: messageIdOf(6), flags: 1 },
    ]);
    await pick(t, 5, 6);
    await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await t.page.keyboard.press('u');
    await t.waitForCall('set_message_flags', 6);
    assert.deepEqual((await flagsCalls(t)).slice(4), [
      { messageId: messageIdOf(5), flags: 0 },
      { messageId: messageIdOf(6), flags: 0 },
    ]);
    await t.close();
  });
});

describe('command palette', () => {
  it('lists its entries in order, filters them, moves with the arrows and runs each one', async () => {
    const t = await openInbox();
    const open = async () => {
      await t.page.locator('.palette-btn').click();
      await t.page.locator('.palette-filter').waitFor();
    };
    await open();
    const labels = await t.page.locator('.palette-item').allTextContents();
    assert.deepEqual(labels, [
      '✚ 写邮件',
      '⇄ 全部收取',
      '🔍 搜索邮件（全文）…',
      '⚙ 设置',
      '☾ 切换主题',
      '▤ 右侧',
      '▬ 下方',
      '☰ 仅列表',
      '⇄ 收取：林文',
      '⇄ 收取：ops@example.org',
    ]);
    assert.equal(await t.page.evaluate(() => document.activeElement?.className), 'input palette-filter');
    await t.page.keyboard.type('收取');
    assert.equal(await t.page.locator('.palette-item').count(), 3);
    assert.equal(await t.page.locator('.palette-item.is-active').textContent(), '⇄ 全部收取');
    await t.page.keyboard.press('ArrowDown');
    await t.page.keyboard.press('ArrowDown');
    await t.page.keyboard.press('ArrowDown');
    assert.equal(await t.page.locator('.palette-item.is-active').textContent(), '⇄ 收取：ops@example.org');
    await t.page.keyboard.press('ArrowUp');
    await t.page.keyboard.press('Enter');
    assert.deepEqual((await t.waitForCall('sync_all_sequential')).args, { accountIds: [1] });
    assert.equal(await t.page.locator('.palette').count(), 0);

    await open();
    await t.page.keyboard.type('zzz');
    assert.equal(await t.page.locator('.palette-empty').textContent(), '没有匹配的命令');
    // A click beside the palette closes it.
    await t.page.mouse.click(5, 400);
    assert.equal(await t.page.locator('.palette').count(), 0);

    const run = async (label: RegExp) => {
      await open();
      await t.page.locator('.palette-item', { hasText: label }).click();
      assert.equal(await t.page.locator('.palette').count(), 0);
    };
    await run(/写邮件/);
    await composeForm(t).waitFor();
    await composeForm(t).getByRole('button', { name: '关闭' }).click();
    await run(/全部收取/);
    await t.waitForCall('sync_all_sequential', 2);
    await run(/搜索邮件/);
    await t.page.waitForFunction(() => document.activeElement?.id === 'orvan-search');
    await run(/☾/);
    // The theme reaches the document in an effect after the palette's render.
    await t.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await run(/下方/);
    const saved = JSON.parse(String((await t.waitForCall('ui_config_set')).args.json)) as Record<string, unknown>;
    assert.equal(saved.readerLayout, 'bottom');
    assert.equal(saved.readerCollapsed, false);
    await run(/⚙/);
    await t.page.locator('.settings-page').waitFor();
    await t.close();
  });

  it('dims the page behind it exactly as the compose form does, in both themes', async () => {
    for (const theme of ['light', 'dark'] as const) {
      const t = await openInbox({ storage: { 'orvan.theme': theme } });
      await row(t, 4).click();
      await t.page.locator('.msg-subject').waitFor();
      // Points on the top bar, the folder pane, the list and the message,
      // beside both dialogs; the pixels as they reach the screen.
      const points = [
        [300, 20],
        [100, 700],
        [300, 800],
        [1200, 700],
      ] as const;
      const pixels = () =>
        Promise.all(points.map(([x, y]) => t.page.screenshot({ clip: { x, y, width: 1, height: 1 } }).then((b) => b.toString('base64'))));
      const bare = await pixels();
      await t.page.locator('.palette-btn').click();
      await t.page.locator('.palette-filter').waitFor();
      const palette = await pixels();
      await t.page.keyboard.press('Escape');
      await t.page.locator('.palette').waitFor({ state: 'detached' });
      await t.page.locator('.title-bar button', { hasText: '✚' }).click();
      await composeForm(t).waitFor();
      const compose = await pixels();
      assert.deepEqual(palette, compose, theme);
      for (const [i, pixel] of palette.entries()) assert.notEqual(pixel, bare[i], `${theme} ${points[i]}`);
      await t.close();
    }
  });
});

describe('batch operations', () => {
  // A page of 500 threads (the fake answers them all at once).
  const rows500 = inboxThreads()
    .filter((r) => (r.flags & 8) === 0)
    .slice(0, 500);
  const page500 = { list_threads: { value: rows500 }, list_threads_count: { value: rows500.length } };

  async function pickAll(t: TestPage) {
    await row(t, 0).click({ modifiers: ['Control'] });
    const scroller = t.page.locator('.tl-scroll');
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await row(t, 499).click({ modifiers: ['Shift'] });
    await t.page.getByText('已选 500 封').waitFor();
  }

  it('deletes 500 picked threads with one flag change each, on their current flags; the one that fails stays picked and is named', async () => {
    const t = await openInbox({ answers: page500 });
    const failing = rows500[250]!;
    await t.answerWhen('set_message_flags', { messageId: failing.lastMessageId }, { error: '存储层: sql: database is locked' });
    await pickAll(t);
    await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await t.page.keyboard.press('#');
    await t.page.getByRole('dialog').getByRole('button', { name: '批量删除' }).click();
    await t.waitForCall('set_message_flags', 500);
    await t.page.getByRole('alertdialog').waitFor();
    const writes = await flagsCalls(t);
    assert.equal(writes.length, 500);
    assert.equal((await t.calls('list_thread_messages')).length, 500);
    const byId = new Map(rows500.map((r) => [r.lastMessageId, r.flags]));
    for (const w of writes) assert.equal(w.flags, byId.get(Number(w.messageId))! | 8);
    assert.equal(await t.page.getByText('已选 1 封').count(), 1);
    assert.match(await t.page.getByRole('alertdialog').textContent() ?? '', /500 封中有 1 封未完成/);
    await t.page.getByRole('alertdialog').getByRole('button', { name: /技术细节|▸/ }).first().click();
    assert.match(await t.page.locator('.error-tech').textContent() ?? '', new RegExp(`database is locked`));
    assert.ok((await t.page.locator('.error-tech').textContent())!.includes(failing.subject ?? '(无主题)'));
    await t.close();
  });

  it('moves two picked threads, counting one whose move fails', async () => {
    const t = await openInbox();
    await pick(t, 5, 6);
    await t.answerWhen('move_message', { messageId: messageIdOf(6) }, { error: '目标不存在: message ' + messageIdOf(6) });
    await t.page.getByRole('button', { name: /移动/ }).first().click();
    const dialog = t.page.getByRole('dialog');
    await dialog.locator('select').selectOption({ label: '项目' });
    await dialog.getByRole('button', { name: /^移动$|确定|移动到/ }).last().click();
    await t.waitForCall('move_message', 2);
    assert.deepEqual((await t.calls('move_message')).map((c) => c.args), [
      { messageId: messageIdOf(5), targetFolderId: 17 },
      { messageId: messageIdOf(6), targetFolderId: 17 },
    ]);
    await sawToast(t, '部分邮件未能处理，请稍后重试');
    await t.close();
  });
  it('a copy through the dialog, then a drop of picked threads on a folder, moves them', async () => {
    const t = await openInbox();
    await pick(t, 5, 6);
    await row(t, 5).click({ button: 'right' });
    await t.page.getByRole('menuitem', { name: /复制到文件夹/ }).click();
    const dialog = t.page.getByRole('dialog', { name: '复制到文件夹' });
    await dialog.locator('select').selectOption({ label: '项目' });
    await dialog.getByRole('button', { name: '复制' }).click();
    await t.waitForCall('copy_message', 2);
    await sawToast(t, '已复制');
    assert.equal((await t.calls('move_message')).length, 0);

    await pick(t, 7, 8);
    await row(t, 7).dragTo(t.page.locator('.fp-row', { hasText: '项目' }));
    const drop = t.page.getByRole('dialog', { name: '移动邮件' });
    assert.equal(await drop.locator('.dialog-body').textContent(), '将选中的 2 封邮件移动到“项目”？');
    await drop.getByRole('button', { name: '确定' }).click();
    await t.waitForCall('move_message', 2);
    assert.deepEqual((await t.calls('move_message')).map((c) => c.args), [
      { messageId: messageIdOf(7), targetFolderId: 17 },
      { messageId: messageIdOf(8), targetFolderId: 17 },
    ]);
    assert.equal((await t.calls('copy_message')).length, 2);
    await sawToast(t, '已移动');
    await t.close();
  });
});

describe('thread menu', () => {
  // Thread 4 is open in the reader; thread 6 (read, no star) is the one
  // right-clicked. Each item must act on thread 6.
  const cases: { item: RegExp; confirm?: { dialog: string; button: string }; cmd: string; args: Record<string, unknown>; keepsReader: boolean }[] = [
    { item: /移动到文件夹/, confirm: { dialog: '移动到文件夹', button: '移动' }, cmd: 'move_message', args: { messageId: messageIdOf(6), targetFolderId: 17 }, keepsReader: true },
    { item: /复制到文件夹/, confirm: { dialog: '复制到文件夹', button: '复制' }, cmd: 'copy_message', args: { messageId: messageIdOf(6), targetFolderId: 17 }, keepsReader: true },
    { item: /删除/, cmd: 'set_message_flags', args: { messageId: messageIdOf(6), flags: 1 | 8 }, keepsReader: true },
    { item: /加星标/, cmd: 'set_message_flags', args: { messageId: messageIdOf(6), flags: 1 | 4 }, keepsReader: true },
    { item: /标为未读/, cmd: 'set_message_flags', args: { messageId: messageIdOf(6), flags: 0 }, keepsReader: true },
    { item: /垃圾邮件/, confirm: { dialog: '标为垃圾邮件', button: '移到垃圾邮件' }, cmd: 'move_message', args: { messageId: messageIdOf(6), targetFolderId: 15 }, keepsReader: false },
  ];
  for (const c of cases)
    it(`${c.item.source} acts on the right-clicked thread, not the open message`, async () => {
      const t = await openInbox();
      await openThread(t, 4);
      const before = (await t.calls(c.cmd)).length;
      await row(t, 6).click({ button: 'right' });
      await t.page.getByRole('menuitem', { name: c.item }).click();
      if (c.confirm) {
        const dialog = t.page.getByRole('dialog', { name: c.confirm.dialog });
        const select = dialog.locator('select');
        if (await select.count()) await select.selectOption({ label: '项目' });
        if (c.cmd === 'move_message' && c.confirm.button === '移动') await t.screenshot('thread-menu-move-dialog');
        await dialog.getByRole('button', { name: c.confirm.button, exact: true }).click();
      }
      assert.deepEqual((await t.waitForCall(c.cmd, before + 1)).args, c.args);
      await t.page.waitForTimeout(100);
      assert.equal((await t.calls(c.cmd)).length, before + 1);
      if (c.keepsReader) assert.equal(await t.page.locator('.msg-subject').count(), 1);
      await t.close();
    });

  it('a row dragged from outside the picked threads is moved alone', async () => {
    const t = await openInbox();
    await pick(t, 7, 8);
    await row(t, 6).dragTo(t.page.locator('.fp-row', { hasText: '项目' }));
    const drop = t.page.getByRole('dialog', { name: '移动邮件' });
    assert.equal(await drop.locator('.dialog-body').textContent(), '将选中的 1 封邮件移动到“项目”？');
    await drop.getByRole('button', { name: '确定' }).click();
    await t.waitForCall('move_message');
    await t.page.waitForTimeout(100);
    assert.deepEqual((await t.calls('move_message')).map((c) => c.args), [{ messageId: messageIdOf(6), targetFolderId: 17 }]);
    // The picked ones were not part of it.
    await t.page.getByText('已选 2 封').waitFor();
    await t.close();
  });
});

describe('junk', () => {
  it('a move that fails outside the trash marks the message deleted on its own flags, keeping the others', async () => {
    const t = await openInbox({ answers: { ...uiConfig({ buttons: ALL_BUTTONS }), move_message: { error: '协议层: io: connection refused' } } });
    // Thread 4: read and starred.
    await openThread(t, 4);
    await tool(t, 'junk').click();
    await t.page.getByRole('dialog').getByRole('button', { name: '移到垃圾邮件' }).click();
    await t.waitForCall('set_message_flags', 2);
    // The first write is the open's read mark; the second is junk's.
    assert.deepEqual((await flagsCalls(t)).at(-1), { messageId: messageIdOf(4), flags: 1 | 4 | 8 });
    await sawToast(t, '已在本地标为垃圾邮件，联网后同步到服务器');
    await t.close();
  });

  it('moves every message of the picked threads that is in the folder, found by id', async () => {
    const t = await openInbox();
    // Thread 5 holds three messages.
    await pick(t, 5, 6);
    await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await t.page.keyboard.press('!');
    await t.page.getByRole('dialog').getByRole('button', { name: '移到垃圾邮件' }).click();
    await t.waitForCall('move_message', 4);
    const moved = (await t.calls('move_message')).map((c) => c.args.messageId);
    assert.deepEqual(new Set(moved), new Set([messageIdOf(5), messageIdOf(5) * 1000 + 1, messageIdOf(5) * 1000 + 2, messageIdOf(6)]));
    assert.ok((await t.calls('move_message')).every((c) => c.args.targetFolderId === 15));
    await sawToast(t, '已移动');
    assert.equal((await t.calls('set_message_flags')).length, 0);
    await t.close();
  });

  it('in the trash, a thread without messages there fails with its reason', async () => {
    const t = await h.open('index.html', { viewport: VIEW, initScript: PAGE_RECORDERS });
    await t.waitForCall('main_window_ready');
    await t.page.locator('.fp-row', { hasText: '已删除' }).click();
    await t.page.locator('.tl-row').first().waitFor();
    // The first row's message left the trash meanwhile.
    await t.answer('list_thread_messages', { value: [] });
    await row(t, 0).click({ button: 'right' });
    await t.page.getByRole('menuitem', { name: /垃圾邮件/ }).click();
    await t.page.getByRole('dialog').getByRole('button', { name: '移到垃圾邮件' }).click();
    await t.page.getByRole('alertdialog').waitFor();
    await t.page.getByRole('alertdialog').getByRole('button', { name: /技术细节|▸/ }).first().click();
    assert.equal(await t.page.locator('.error-tech').textContent(), '该会话在已删除夹中没有邮件');
    assert.equal((await t.calls('move_message')).length, 0);
    await t.close();
  });
});

describe('folder pane menus', () => {
  it('act on the account that was right-clicked, not the selected one', async () => {
    const t = await openInbox();
    const account2 = t.page.locator('.fp-account', { hasText: 'ops@example.org' });
    const menu = async (item: RegExp) => {
      await account2.click({ button: 'right' });
      await t.page.getByRole('menuitem', { name: item }).click();
    };
    await menu(/统计/);
    assert.deepEqual((await t.waitForCall('folder_stats')).args, { accountId: 2 });
    await t.page.keyboard.press('Escape');
    const lists = (await t.calls('list_folders')).length;
    await menu(/映射/);
    assert.deepEqual((await t.waitForCall('list_folders', lists + 1)).args, { accountId: 2 });
    await t.page.keyboard.press('Escape');
    await menu(/新建文件夹/);
    await t.page.getByRole('dialog').locator('input').fill('归档 2026');
    await t.page.keyboard.press('Enter');
    assert.deepEqual((await t.waitForCall('create_folder')).args, { accountId: 2, parentFolderId: null, displayName: '归档 2026' });
    await t.close();
  });
});
