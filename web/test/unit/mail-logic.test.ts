// The pure logic behind the folder pane, the thread list and the reader:
// folder rows, names in modified UTF-7, the lock hash, search highlighting,
// pager numbers, held-back images and tracking pixels, link neutralising,
// sender domains and the reader window's size.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { pageNumbers, pagerState } from '../../src/lib/pager';
import { normalizeFolderList } from '../../src/lib/store/slices/folders';
import { domainAllowed } from '../../src/lib/store/slices/reader';
import type { FolderDto } from '../../src/lib/types';
import { senderDomain, senderName, splitRecipients } from '../../src/lib/mail-text';
import { folderRows, unreadBadge, type FolderRow } from '../../src/views/folder-pane/folder-rows';
import { lockHash } from '../../src/views/folder-pane/lock';
import { decodeMutf7 } from '../../src/views/folder-pane/mutf7';
import { dragWidth, fitWidth } from '../../src/views/thread-list/columns';
import { highlight, searchTerms } from '../../src/views/thread-list/highlight';
import { countImages, neutraliseLinks, preparePlainPage, rewriteImages } from '../../src/views/reader/frame';
import { midOf, readerWindowSize } from '../../src/views/reader-window/open';
import { folder as fixtureFolder } from '../fake/fixtures';

let nextId = 1;
const folder = (remoteName: string, specialUse: string | null = null, extra: Partial<FolderDto> = {}) =>
  fixtureFolder(nextId++, 1, remoteName, specialUse, extra);

const names = (rows: FolderRow[]) =>
  rows.map((r) => (r.kind === 'folder' ? `${'  '.repeat(r.indent)}${r.folder.remoteName}` : r.kind === 'group' ? `[group ${r.count}]` : '[sync]'));

describe('folder list and rows', () => {
  it('keeps one folder per role, the selected one winning its role', () => {
    const a = folder('INBOX', 'inbox');
    const b = folder('Posteingang', 'inbox');
    const w = folder('Work');
    assert.deepEqual(normalizeFolderList([a, b, w], null), [a, w]);
    assert.deepEqual(normalizeFolderList([a, b, w], b.id), [b, w]);
  });

  it('lists roles in their order, then the other folders as a group', () => {
    const list = [folder('Work'), folder('Sent', 'sent'), folder('INBOX', 'inbox'), folder('Trash', 'trash')];
    assert.deepEqual(names(folderRows(list, new Set(), true)), ['INBOX', 'Sent', 'Trash', '[group 1]', '  Work']);
    assert.deepEqual(names(folderRows(list, new Set(), false)), ['INBOX', 'Sent', 'Trash', '[group 1]']);
  });

  it('makes a role-less folder with sub-folders a tree node whose collapse hides them', () => {
    const projects = folder('Projects');
    const y2024 = folder('Projects/2024');
    const list = [folder('INBOX', 'inbox'), projects, y2024];
    const open = folderRows(list, new Set(), true);
    assert.deepEqual(names(open), ['INBOX', '[group 2]', '  Projects', '    Projects/2024']);
    assert.equal(open.find((r) => r.kind === 'folder' && r.folder === projects && r.tree) !== undefined, true);
    assert.deepEqual(names(folderRows(list, new Set([projects.id]), true)), ['INBOX', '[group 2]', '  Projects']);
  });

  it('puts an "Other" folder at the head of the group and still lists every other folder', () => {
    const list = [folder('INBOX', 'inbox'), folder('Other'), folder('Other/A'), folder('Work')];
    assert.deepEqual(names(folderRows(list, new Set(), true)), ['INBOX', 'Other', '  Other/A', 'Work']);
  });

  it('offers a fetch when the account has no folders', () => {
    assert.deepEqual(names(folderRows([], new Set(), true)), ['[sync]']);
  });

  it('shows 99+ above 99 unread', () => {
    assert.deepEqual([0, 1, 99, 100, 150, undefined, Number.NaN].map(unreadBadge), [null, '1', '99', '99+', '99+', null, null]);
  });
});

describe('modified UTF-7 names', () => {
  const cases: [string, string][] = [
    ['&UXZO1mWHTvZZOQ-', '其他文件夹'],
    ['&mHl27g-/2024', '项目/2024'],
    ['Tom &- Jerry', 'Tom & Jerry'],
    ['Broken &mHl2', 'Broken &mHl2'],
    ['Bad &*!- run', 'Bad &*!- run'],
    ['plain', 'plain'],
  ];
  for (const [raw, text] of cases) it(raw, () => assert.equal(decodeMutf7(raw), text));
});

describe('lock hash', () => {
  it('is djb2 over UTF-16 units, unsigned, in hex', () => {
    assert.equal(lockHash(''), 'h1505');
    assert.equal(lockHash('a'), `h${(5381 * 33 + 97).toString(16)}`);
    // Long texts wrap at 32 bits and stay unsigned.
    assert.match(lockHash('密码'.repeat(50)), /^h[0-9a-f]{1,8}$/);
  });
});

describe('search highlighting', () => {
  it('splits runs of ideographs into pairs', () => {
    assert.deepEqual(searchTerms('附件下载'), ['附件', '下载']);
    assert.deepEqual(searchTerms('附件下载器 build'), ['附件', '下载', 'build']);
    assert.deepEqual(searchTerms('  附  '), ['附']);
  });

  it('marks every occurrence, ignoring case, merging overlaps', () => {
    const pieces = highlight('附件下载失败，请重新下载附件 Build', '附件下载 build');
    assert.deepEqual(
      pieces.filter((p) => p.mark).map((p) => p.text),
      ['附件下载', '下载附件', 'Build'],
    );
    assert.equal(pieces.map((p) => p.text).join(''), '附件下载失败，请重新下载附件 Build');
    assert.deepEqual(highlight('no match', 'zzz'), [{ text: 'no match', mark: false }]);
  });

  it('keeps positions right around letters that grow when lowered', () => {
    const pieces = highlight('İstanbul report', 'report');
    assert.deepEqual(pieces.at(-1), { text: 'report', mark: true });
  });
});

describe('pager', () => {
  it('shows gaps around the current page', () => {
    assert.deepEqual(pageNumbers(15, 30), [1, 'gap', 14, 15, 16, 'gap', 30]);
    assert.deepEqual(pageNumbers(2, 30), [1, 2, 3, 4, 'gap', 30]);
    assert.deepEqual(pageNumbers(30, 30), [1, 'gap', 27, 28, 29, 30]);
    assert.deepEqual(pageNumbers(3, 7), [1, 2, 3, 4, 5, 6, 7]);
  });

  it('keeps the page inside the pages', () => {
    assert.deepEqual(pagerState(45, 20, 9), { pages: 3, current: 2, from: 41, to: 45 });
    assert.deepEqual(pagerState(0, 20, 0), { pages: 1, current: 0, from: 0, to: 0 });
  });
});

describe('message frame documents', () => {
  it('counts remote images and tracking pixels', () => {
    const html =
      '<img data-jurl="https://a/1" width="1"><img data-jurl="https://a/2" style="width:0px;height:0px">' +
      '<img data-jurl="https://a/3" width="10"><img src="data:image/png;base64,AA" width="1"><IMG DATA-JURL="https://a/4" height=\'0\'>';
    assert.deepEqual(countImages(html), { remote: 4, pixels: 3 });
    assert.deepEqual(countImages(null), { remote: 0, pixels: 0 });
  });

  it('fetches the same address twice and shows both; a failed fetch stays held back', async () => {
    const html = '<img data-jurl="https://x/a.png?x=1&amp;y=2"><p>t</p><img data-jurl="https://x/a.png?x=1&amp;y=2"><img data-jurl="https://x/bad">';
    const asked: string[] = [];
    const out = await rewriteImages(html, async (url) => {
      asked.push(url);
      return url.endsWith('bad') ? null : 'ab'.repeat(32);
    });
    assert.deepEqual(asked, ['https://x/a.png?x=1&y=2', 'https://x/a.png?x=1&y=2', 'https://x/bad']);
    assert.equal(out.split(`src="orvan-img://cache/${'ab'.repeat(32)}"`).length, 3);
    assert.match(out, /data-jurl="https:\/\/x\/bad"/);
  });

  it('never puts a key that is not 64 hex digits into the page', async () => {
    const out = await rewriteImages('<img data-jurl="https://x/a">', async () => '" onerror="alert(1)');
    assert.equal(out, '<img data-jurl="https://x/a">');
  });

  it('leaves every link a web or mail address to follow in the frame, and nothing else', () => {
    const cases: [string, string][] = [
      ['<a href="https://a" title="x">a</a>', '<a title="x" href="https://a">a</a>'],
      // Targets go: a click navigates the frame, never the window or a new one.
      ['<a target="_blank" href="https://a">', '<a href="https://a">'],
      ["<A HREF='http://a' TARGET=_top rel=\"noopener\">", '<A rel="noopener" href=\'http://a\'>'],
      ['<area href="mailto:x@y.z" target="x">', '<area href="mailto:x@y.z">'],
      // What no link may follow stays inert.
      ['<A  HREF="javascript:x">b</A>', '<A data-jurl="javascript:x">b</A>'],
      ['<a href="page.html">', '<a data-jurl="page.html">'],
      ['<a href="&#106;avascript:x">', '<a data-jurl="&#106;avascript:x">'],
      // The text view marks its addresses with data-jurl.
      ['<a data-jurl="https://x/?a=1&amp;b=2">u</a>', '<a href="https://x/?a=1&amp;b=2">u</a>'],
      ['<a href="https://a" data-jurl="https://b">', '<a href="https://a">'],
      // A quoted ">" does not end the tag; other elements are left alone.
      ['<a title="a>b" href="https://a">', '<a title="a>b" href="https://a">'],
      ['<abbr href="k"><img data-jurl="https://i">', '<abbr href="k"><img data-jurl="https://i">'],
      ['<a>', '<a>'],
    ];
    for (const [html, expected] of cases) assert.equal(neutraliseLinks(html), expected, html);
  });

  it('puts the theme and the policy right after the first head', () => {
    const page = preparePlainPage('<html><head><title>x</title></head><body>b</body></html>', 'dark');
    assert.match(page, /^<html><head><meta http-equiv="Content-Security-Policy" content="[^"]*script-src 'none'/);
    assert.match(page, /color:#e5e7eb/);
    assert.match(preparePlainPage('<p>no head</p>', 'light'), /<\/style><p>no head<\/p>$/);
    assert.match(preparePlainPage('<p><a data-jurl="https://a">https://a</a></p>', 'light'), /<a href="https:\/\/a">/);
    // The page's own policy gives way to the frame's, which the engine keeps
    // for the frame's next documents too.
    for (const meta of [
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:">`,
      '<META HTTP-EQUIV=Content-Security-Policy content="img-src data:">',
      `<meta content='img-src data:' http-equiv='content-security-policy'>`,
    ]) {
      const own = preparePlainPage(`<head><meta charset="utf-8">${meta}</head><p>x</p>`, 'light');
      assert.equal(own.match(/Content-Security-Policy/gi)?.length, 1, meta);
      assert.match(own, /img-src data: orvan-img:/);
      assert.match(own, /<meta charset="utf-8"><\/head>/, meta);
    }
  });
});

describe('senders, domains and recipients', () => {
  it('reads the name and the domain of a sender', () => {
    assert.equal(senderName('"李雷 (研发中心)" <li.lei@corp.example.cn>'), '李雷 (研发中心)');
    assert.equal(senderName('noreply@example.com'), 'noreply@example.com');
    assert.equal(senderDomain('A <Bob@Mail.Example.COM>'), 'mail.example.com');
    assert.equal(senderDomain('odd@a@b'), 'a');
    assert.equal(senderDomain('nobody'), '');
  });

  it('allows a domain and its sub-domains, not a longer name ending alike', () => {
    const list = ['example.com'];
    assert.equal(domainAllowed(list, 'example.com'), true);
    assert.equal(domainAllowed(list, 'mail.example.com'), true);
    assert.equal(domainAllowed(list, 'badexample.com'), false);
    assert.equal(domainAllowed(list, ''), false);
  });

  it('splits recipients at latin and full-width commas and semicolons', () => {
    assert.deepEqual(splitRecipients('a@x, b@x；c@x，;d@x ; '), ['a@x', 'b@x', 'c@x', 'd@x']);
    assert.deepEqual(splitRecipients(null), []);
  });
});

describe('thread list columns', () => {
  it('sets widths from the pointer, never below the minimum', () => {
    const list = { left: 100, right: 1100 };
    const widths = { from: 170, time: 110, size: 84 };
    assert.equal(dragWidth('from', 400, list, 22, widths), 263);
    assert.equal(dragWidth('from', 150, list, 0, widths), 140);
    assert.equal(dragWidth('time', 900, list, 0, widths), 101);
    assert.equal(dragWidth('size', 1090, list, 0, widths), 56);
  });

  it('fits a column to its widest text plus padding', () => {
    assert.equal(fitWidth('from', ['abc', 'abcdefghijk'], (t) => t.length * 20.2), 253);
    assert.equal(fitWidth('time', [], () => 0), 72);
  });
});

describe('reader window', () => {
  it('opens at the remembered size, clamped', () => {
    assert.deepEqual(readerWindowSize('{"w":300,"h":5000}'), { width: 480, height: 1600 });
    assert.deepEqual(readerWindowSize('{"w":1000.6,"h":700.2}'), { width: 1001, height: 700 });
    for (const stored of [null, 'nope', '{"w":"1"}', '[1,2]', '{"w":1e999,"h":5}'])
      assert.deepEqual(readerWindowSize(stored), { width: 900, height: 680 });
  });

  it('takes the message id from the fragment', () => {
    assert.equal(midOf('#win=reader&mid=12'), 12);
    assert.equal(midOf('#win=reader'), 0);
    assert.equal(midOf('#win=reader&xmid=5'), 0);
  });
});
