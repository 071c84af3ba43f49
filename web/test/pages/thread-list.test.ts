// The thread list and the folder pane in Chromium against the bridge fake,
// over an inbox of 20,000 threads: the rows of a page, selection and
// keyboard moves, search with its count, the trash's pages, the folder
// tree and its menus, the pane's handle, and answers of a bad shape.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { inboxThreads, messageIdOf, trashThreads } from '../fake/fixtures';
import { startHarness, type Harness, type OpenOptions, type TestPage } from '../harness/browser';
import { MAIL_VIEW as VIEW, openInbox as openMailInbox } from '../harness/mail';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});


const openInbox = (options: OpenOptions = {}) => openMailInbox(h, options);

const rowsInDom = (t: TestPage) => t.page.locator('.tl-row').count();
const settings = (doc: Record<string, unknown>) => ({ ui_config_get: { value: JSON.stringify(doc) } });

// The rows of a list in the frame after they first came into the page,
// before anything that frame runs changes them: how many, and how many lie
// wholly outside the list's view.
const FIRST_FRAME_ROWS = `
new MutationObserver((_, observer) => {
  const scroller = document.querySelector('.tl-scroll');
  if (!scroller || !scroller.querySelector('.tl-row')) return;
  observer.disconnect();
  requestAnimationFrame(() => {
    const view = scroller.getBoundingClientRect();
    const rows = [...scroller.querySelectorAll('.tl-row')].map((row) => row.getBoundingClientRect());
    window.__firstFrameRows = {
      rows: rows.length,
      outside: rows.filter((r) => r.top >= view.bottom || r.bottom <= view.top).length,
    };
  });
}).observe(document, { subtree: true, childList: true });
`;

// In the page: whether the rows around the view are there, ten or more of
// them wholly below it.
const rowsBelowView = () => {
  const bottom = document.querySelector('.tl-scroll')!.getBoundingClientRect().bottom;
  return [...document.querySelectorAll('.tl-row')].filter((row) => row.getBoundingClientRect().top >= bottom).length >= 10;
};

describe('thread list over 20,000 threads', () => {
  it('holds a page of 100 rows, never more, and reaches its last row', async () => {
    const t = await openInbox({ answers: settings({ threadPerPage: 100, summaryOn: { '1': true } }) });
    assert.match((await t.page.locator('.pager-text').textContent()) ?? '', /共 \d+ 条 · 第 1 \/ \d+ 页/);
    const first = await t.calls('list_threads');
    assert.deepEqual(first.at(-1)!.args, { accountId: 1, folderId: 11, offset: 0, limit: 100 });
    // (The page shows the first 100 threads less those marked deleted.)
    const shown = inboxThreads().slice(0, 100).filter((r) => !(r.flags & 8)).length;
    // The page's rows all come soon after its first screen, so that a
    // scroll frame only paints.
    await t.page.waitForFunction((n) => document.querySelectorAll('.tl-row').length === n, shown);
    const scroller = t.page.locator('.tl-scroll');
    let most = await rowsInDom(t);
    for (let y = 0; y <= 5000; y += 400) {
      await scroller.evaluate((el, top) => (el.scrollTop = top), y);
      await t.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      most = Math.max(most, await rowsInDom(t));
    }
    assert.equal(most, shown);
    // The last row of the page is reachable.
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await t.page.locator(`.tl-row[data-index="${shown - 1}"]`).waitFor();
    // The last of 200 pages.
    await t.page.getByRole('button', { name: '末页 »' }).click();
    await t.page.waitForFunction(() => document.querySelector('.pager-text')?.textContent?.includes('第 200 / 200 页'));
    assert.equal((await t.calls('list_threads')).at(-1)!.args.offset, 19_900);
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });

  it('renders the rows in view in its first frame, and those around them once that frame is shown', async () => {
    const t = await openInbox({ initScript: FIRST_FRAME_ROWS, answers: settings({ threadPerPage: 100, summaryOn: { '1': true } }) });
    const first = (await (await t.page.waitForFunction(() => (window as unknown as { __firstFrameRows?: unknown }).__firstFrameRows)).jsonValue()) as {
      rows: number;
      outside: number;
    };
    // The rows around are a dozen beyond each end; a row or two may lie
    // outside, as the list was taller by its pager until the pager came
    // with the same answer.
    assert.ok(first.rows >= 10 && first.outside <= 2, JSON.stringify(first));
    // The rows around follow, so that a quick scroll finds rows.
    await t.page.waitForFunction(rowsBelowView);
    // And again for the next page, which comes as a new list.
    const lists = (await t.calls('list_threads')).length;
    await t.page.getByRole('button', { name: '下一页 ›' }).first().click();
    await t.waitForCall('list_threads', lists + 1);
    await t.page.locator('.thread-list[aria-busy="false"]').waitFor();
    await t.page.waitForFunction(rowsBelowView);
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });

  it('selects with clicks, Ctrl and Shift, and moves with the keyboard', async () => {
    const t = await openInbox();
    const rows = t.page.locator('.tl-row');
    await rows.nth(1).click();
    assert.equal((await t.waitForCall('get_message')).args.messageId, messageIdOf(1));
    await t.page.locator('.msg-subject').waitFor();
    assert.match((await t.page.locator('.msg-flags').textContent()) ?? '', /会话 200 封/);
    await t.page.keyboard.press('ArrowDown');
    assert.equal((await t.waitForCall('get_message', 2)).args.messageId, messageIdOf(2));
    await t.page.keyboard.press('j');
    await t.page.keyboard.press('k');
    assert.equal((await t.waitForCall('get_message', 4)).args.messageId, messageIdOf(2));
    await t.page.locator('.tl-row.selected').waitFor();
    assert.equal(await t.page.locator('.tl-row.selected').getAttribute('data-index'), '2');

    await rows.nth(4).click({ modifiers: ['Control'] });
    await rows.nth(6).click({ modifiers: ['Control'] });
    await t.page.getByText('已选 2 封').waitFor();
    await rows.nth(8).click({ modifiers: ['Shift'] });
    await t.page.getByText('已选 3 封').waitFor();
    assert.equal(await t.page.locator('.tl-row.picked').count(), 3);
    // The reader gives way to the strip while threads are picked.
    assert.equal(await t.page.locator('.reader-pane').count(), 0);
    await rows.nth(0).click();
    await t.page.locator('.tl-multibar').waitFor({ state: 'detached' });
    await t.page.locator('.reader-pane').waitFor();
    await t.close();
  });

  it('searches 300 ms after the last key, shows the count and marks the terms', async () => {
    const t = await openInbox({ answers: settings({ summaryOn: { '1': true } }) });
    const box = t.page.getByPlaceholder('搜索邮件（全文）…');
    // Four keys in quick succession, all within one task so that no load of
    // the machine can spread them 300 ms apart.
    const typed = await box.evaluate((el: HTMLInputElement) => {
      for (const text of ['附', '附件', '附件下', '附件下载']) {
        el.value = text;
        el.dispatchEvent(new InputEvent('input', { bubbles: true }));
      }
      return performance.now();
    });
    await t.waitForCall('search_threads');
    await t.page.waitForTimeout(500);
    const searches = await t.calls('search_threads');
    assert.equal(searches.length, 1);
    assert.ok(searches[0]!.at - typed >= 300, `searched ${searches[0]!.at - typed} ms after the last key`);
    assert.deepEqual(searches[0]!.args, { query: '附件下载', accountId: 1, offset: 0, limit: 20 });
    const count = (await t.waitForCall('search_threads_count')).args;
    assert.deepEqual(count, { query: '附件下载', accountId: 1 });
    await t.page.waitForFunction(() => /共 \d+ 条/.test(document.querySelector('.pager-text')?.textContent ?? ''));
    // The pairs 附件 and 下载 touch, so they are marked as one.
    const marks = await t.page.locator('.tl-row mark').allTextContents();
    assert.ok(marks.includes('附件下载'), marks.join(','));
    await box.fill('没有这样的邮件zz');
    await t.page.getByText('没有找到匹配的邮件').waitFor();
    await t.close();
  });

  it('drops a slow message answer for a thread the user has left', async () => {
    const t = await openInbox();
    // The slow one: the first thread's message takes 1.5 s.
    await t.answerWhen('get_message', { messageId: messageIdOf(0) }, { value: await slowView(t, 0), delayMs: 1500 });
    await t.page.locator('.tl-row').nth(0).click();
    await t.page.locator('.tl-row').nth(3).click();
    await t.page.locator('.msg-subject').waitFor();
    const subject = await t.page.locator('.tl-row').nth(3).locator('.tl-subject').textContent();
    await t.page.waitForTimeout(2000);
    assert.equal(await t.page.locator('.msg-subject').textContent(), subject);
    assert.equal(await t.page.locator('.tl-row.selected').getAttribute('data-index'), '3');
    await t.close();
  });

  it('pages through the whole trash, newest first', async () => {
    const t = await openInbox();
    await t.page.locator('.fp-row', { hasText: '已删除邮件' }).click();
    await t.page.waitForFunction(() => document.querySelector('.pager-text')?.textContent?.includes('第 1 /'));
    const text = (await t.page.locator('.pager-text').textContent()) ?? '';
    const total = Number(/共 (\d+) 条/.exec(text)![1]);
    // The trash's own threads and those marked deleted among the inbox's.
    assert.equal(total, trashThreads().length + inboxThreads().filter((r) => r.flags & 8).length);
    await t.page.getByRole('button', { name: '末页 »' }).click();
    await t.page.waitForFunction(() => document.querySelector('.pager-text')?.textContent?.includes('第 21 / 21 页'));
    assert.equal(await rowsInDom(t), total - 20 * 20);
    await t.close();
  });
});

async function slowView(t: TestPage, index: number): Promise<unknown> {
  return t.page.evaluate((id) => window.__orvan!.invoke('get_message', { messageId: id }), messageIdOf(index));
}

describe('folder pane', () => {
  it('shows roles in order, badges, the folder tree and menus', async () => {
    const t = await openInbox();
    const labels = await t.page.locator('.fp-folders .fp-label').allTextContents();
    assert.deepEqual(labels.slice(0, 6), ['收件箱', '草稿箱', '已发送邮件', '已删除邮件', '垃圾邮件', '归档']);
    assert.equal(await t.page.locator('.fp-row', { hasText: '收件箱' }).locator('.fp-badge').textContent(), '99+');
    assert.equal(await t.page.locator('.fp-row', { hasText: '项目' }).getAttribute('title'), '项目');
    await t.page.locator('.fp-row', { hasText: '2024' }).waitFor();
    await t.page.locator('.fp-row', { hasText: '项目' }).click();
    await t.page.locator('.fp-row', { hasText: '2024' }).waitFor({ state: 'detached' });
    // A tree node offers no delete.
    await t.page.locator('.fp-row', { hasText: '项目' }).click({ button: 'right' });
    const items = await t.page.locator('.ctx-menu [role="menuitem"]').allTextContents();
    assert.ok(items.some((i) => i.includes('重命名')) && !items.some((i) => i.includes('删除文件夹')), items.join('|'));
    await t.page.keyboard.press('Escape');
    await t.page.locator('.ctx-menu').waitFor({ state: 'detached' });
    await t.page.locator('.fp-account', { hasText: '林文' }).click({ button: 'right' });
    await t.page.getByRole('menuitem', { name: '📊 邮件统计' }).click();
    await t.page.getByRole('dialog').waitFor();
    assert.deepEqual((await t.calls('folder_stats'))[0]!.args, { accountId: 1 });
    await t.close();
  });

  it('marks a folder read and imports .eml files', async () => {
    const t = await openInbox({
      answers: {
        pick_eml_files: { value: [{ name: 'a.eml', rawB64: 'RnJvbTogYQ==' }, { name: '坏.eml', rawB64: 'AA==' }] },
        import_emls: { value: { imported: 1, failed: ['坏.eml'] } },
      },
    });
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click({ button: 'right' });
    await t.page.getByRole('menuitem', { name: /全部标为已读/ }).click();
    assert.deepEqual((await t.waitForCall('mark_folder_read')).args, { folderId: 11 });
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click({ button: 'right' });
    await t.page.getByRole('menuitem', { name: /导入/ }).click();
    assert.equal(((await t.waitForCall('import_emls')).args.files as unknown[]).length, 2);
    await t.page.getByRole('alertdialog').waitFor();
    await t.page.getByRole('alertdialog').getByText('技术详情').click();
    assert.equal(await t.page.locator('.error-tech').textContent(), '导入失败：坏.eml');
    await t.close();
  });

  it('widens by a drag and collapses on a click of its handle', async () => {
    const t = await openInbox();
    const handle = t.page.locator('.fp-handle');
    const box = (await handle.boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + 200;
    await t.page.mouse.move(x, y);
    await t.page.mouse.down();
    await t.page.mouse.move(x + 50, y, { steps: 5 });
    await t.page.mouse.up();
    assert.equal(await t.page.locator('.folder-pane').evaluate((el) => (el as HTMLElement).style.width), '282px');
    assert.equal(JSON.parse(String((await t.waitForCall('ui_config_set')).args.json)).sidebarWidth, 282);
    const box2 = (await handle.boundingBox())!;
    await t.page.mouse.move(box2.x + 3, y);
    await t.page.mouse.down();
    await t.page.mouse.move(box2.x + 5, y);
    await t.page.mouse.up();
    await t.page.locator('.fp-handle-collapsed').waitFor();
    assert.equal(JSON.parse(String((await t.waitForCall('ui_config_set', 2)).args.json)).sidebarCollapsed, true);
    await t.close();
  });
});

describe('bad answers', () => {
  it('shows what it can of rows with nulls, missing fields, huge subjects and invalid dates', async () => {
    const bad = [
      { threadId: 1, lastMessageId: 10, subject: null, fromText: null, lastAt: 'yesterday', totalSize: null, flags: null },
      { threadId: 2, lastMessageId: 20, subject: '长'.repeat(100_000), fromText: 'x'.repeat(50_000), lastAt: -1, messageCount: 3 },
      { threadId: 3 },
      null,
    ];
    const t = await h.open('index.html', {
      viewport: VIEW,
      answers: { list_threads: { value: bad }, list_threads_count: { value: 'many' } },
    });
    await t.waitForCall('main_window_ready');
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
    // A count of the wrong shape fails the load; the error dialog says so.
    await t.page.getByRole('alertdialog').waitFor();
    await t.page.keyboard.press('Escape');
    await t.answer('list_threads_count', { value: 4 });
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
    await t.page.locator('.tl-row').nth(2).waitFor();
    const subject = (await t.page.locator('.tl-row').nth(1).locator('.tl-subject').textContent()) ?? '';
    assert.ok(subject.length <= 301, String(subject.length));
    assert.equal(await t.page.locator('.tl-row').nth(0).locator('.tl-subject').textContent(), '(无主题)');
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });
});

describe('mail view screenshots', () => {
  // What the folder pane, the list and the reader say in each language: the
  // role folders by the dictionaries' names, the reader's marks, the pager's
  // unit and the relative times.
  const texts = {
    zh: { roles: ['收件箱', '草稿箱', '已发送邮件', '已删除邮件', '垃圾邮件', '归档'], unread: '🔵 未读', unit: '条', ago: '分钟前' },
    'zh-TW': { roles: ['收件匣', '草稿匣', '寄件備份', '垃圾桶', '垃圾郵件', '封存'], unread: '🔵 未讀', unit: '條', ago: '分鐘前' },
    en: { roles: ['Inbox', 'Drafts', 'Sent', 'Trash', 'Junk', 'Archive'], unread: '🔵 Unread', unit: 'threads', ago: 'min ago' },
  } as const;
  for (const lang of ['zh', 'zh-TW', 'en'] as const)
    for (const theme of ['light', 'dark'])
      it(`${lang} ${theme}`, async () => {
        const t = await openInbox({
          storage: { 'orvan.lang': lang, 'orvan.theme': theme },
          answers: settings({ summaryOn: { '1': true } }),
        });
        await t.page.locator('.tl-row').nth(1).click();
        await t.page.locator('.msg-subject').waitFor();
        const want = texts[lang];
        assert.deepEqual((await t.page.locator('.fp-folders .fp-label').allTextContents()).slice(0, 6), want.roles);
        assert.ok(((await t.page.locator('.msg-flags').textContent()) ?? '').startsWith(want.unread));
        assert.equal((await t.page.locator('.tl-pager .pg-size').textContent())?.trim().endsWith(want.unit), true);
        assert.match((await t.page.locator('.tl-row').first().locator('.tl-time').textContent()) ?? '', new RegExp(want.ago));
        await t.screenshot(`mail-${lang}-${theme}`);
        await t.close();
      });
});
