// The reader pane and the reader window in Chromium against the bridge fake:
// hostile bodies through the real frame (no script runs, no request leaves
// until images are allowed), tracking pixels, links, signatures, the
// attachments of a message with 30, the reader window's actions, and
// answers of a bad shape.

import assert from 'node:assert/strict';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { after, before, describe, it } from 'node:test';
import type { MessageViewDto } from '../../src/lib/types';
import { ATTACHMENTS_THREAD, messageIdOf, messageView, NEWSLETTER_THREAD, newsletterHtml, plainPage } from '../fake/fixtures';
import { startHarness, type Harness, type OpenOptions, type TestPage } from '../harness/browser';
import { FRAME_HOLD, holdFrames, releaseFrames } from '../harness/frames';

let h: Harness;
// A loopback server that stands for every remote address a mail names; it
// records each request that reaches it.
let remote: Server;
let remoteOrigin = '';
const hits: string[] = [];

before(async () => {
  h = await startHarness();
  remote = createServer((req, res) => {
    hits.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'Content-Type': 'text/plain' }).end('x');
  });
  await new Promise<void>((resolve) => remote.listen(0, '127.0.0.1', resolve));
  remoteOrigin = `http://127.0.0.1:${(remote.address() as AddressInfo).port}`;
});
after(async () => {
  await h?.close();
  await new Promise((resolve) => remote?.close(resolve));
});

const VIEW = { width: 1400, height: 900 };

async function openMessage(index: number, options: OpenOptions = {}): Promise<TestPage> {
  const t = await h.open('index.html', { viewport: VIEW, ...options });
  await t.waitForCall('main_window_ready');
  await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
  await t.page.locator(`.tl-row[data-index="${index}"]`).click();
  await t.page.locator('.msg-subject').waitFor();
  return t;
}

function viewWith(index: number, change: (v: MessageViewDto) => void): MessageViewDto {
  const v = messageView(messageIdOf(index));
  change(v);
  return v;
}

const frame = (t: TestPage) => t.page.frameLocator('iframe.message-frame');

describe('the message frame with hostile bodies', () => {
  const hostile = () =>
    [
      '<script>parent.__pwned = "script"; fetch("REMOTE/script")</script>',
      '<img src="REMOTE/direct.png" onerror="parent.__pwned = \'onerror\'">',
      '<svg onload="parent.__pwned = \'svg\'"><script>parent.__pwned = "svg-script"</script></svg>',
      '<body onload="parent.__pwned = \'onload\'">',
      '<meta http-equiv="refresh" content="0;url=REMOTE/refresh">',
      '<link rel="stylesheet" href="REMOTE/style.css">',
      '<div style="background:url(REMOTE/bg.png);width:20px;height:20px">bg</div>',
      '<iframe src="REMOTE/inner"></iframe><object data="REMOTE/object"></object>',
      '<form action="REMOTE/form" method="post"><input name="a" value="b"><button id="send">send</button></form>',
      '<a id="js" href="javascript:parent.__pwned = \'js-link\'">js link</a>',
      '<a id="web" href="https://example.com/offer?a=1&amp;b=2">web link</a>',
      '<a id="other" href="REMOTE/anchor" target="_top">remote link</a>',
      '<a id="blank" href="REMOTE/blank" target="_blank">new window link</a>',
      '<img data-jurl="REMOTE/held.png" width="1" height="1" alt="">',
      '<img data-jurl="REMOTE/banner.png" style="width:0px" alt="">',
      '<img data-jurl="REMOTE/photo.png" width="10" alt="photo">',
    ]
      .join('\n')
      .replaceAll('REMOTE', remoteOrigin);

  it('runs no script and sends no request, in the HTML and the plain view, until images are allowed', async () => {
    hits.length = 0;
    const html = hostile();
    const view = viewWith(5, (v) => {
      v.safeHtml = html;
      v.record.safeHtml = html;
      // A plain page with the same hostile text inside, as if the back end
      // had failed to escape it.
      v.plainHtml = plainPage('plain').replace('<body>', `<body>${html}`);
    });
    const t = await openMessage(5, { answers: { get_message: { value: view } } });
    // Chromium reports a request its policy refused as a request that
    // failed, and a navigation the window's guard refused as aborted; a
    // request that leaves the page would finish or fail otherwise.
    const requests: string[] = [];
    t.page.on('requestfinished', (r) => requests.push(`finished ${r.url()}`));
    t.page.on('requestfailed', (r) => requests.push(`${r.failure()?.errorText} ${r.url()}`));

    // The plain view first.
    await frame(t).locator('#js').waitFor();
    await frame(t).locator('#send').click();
    await frame(t).locator('#js').click();
    // A remote link goes to the link check, never to the address, whatever
    // its target.
    await frame(t).locator('#other').click();
    await t.page.getByRole('dialog').getByText(`${remoteOrigin}/anchor`).waitFor();
    await t.page.keyboard.press('Escape');
    await t.page.getByRole('dialog').waitFor({ state: 'detached' });
    await frame(t).locator('#blank').click();
    await t.page.getByRole('dialog').getByText(`${remoteOrigin}/blank`).waitFor();
    await t.page.keyboard.press('Escape');
    await t.page.getByRole('dialog').waitFor({ state: 'detached' });

    // The HTML view, after consent.
    await t.page.getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByRole('dialog').getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByText('正在显示净化后的 HTML').waitFor();
    await frame(t).locator('#send').click();
    await frame(t).locator('#js').click();
    await t.page.waitForTimeout(1500);

    assert.equal(await t.page.evaluate(() => (window as { __pwned?: unknown }).__pwned), undefined);
    assert.deepEqual(hits, []);
    assert.deepEqual(
      requests.filter((u) => u.includes(remoteOrigin) && !u.startsWith('csp ') && !u.startsWith('net::ERR_ABORTED ')),
      [],
    );
    const sandbox = await t.page.locator('iframe.message-frame').getAttribute('sandbox');
    assert.equal(sandbox, 'allow-same-origin');
    // No link dialog for the javascript: link; the frame stayed on the
    // document the page wrote into it (which has the page's address).
    assert.equal(await t.page.getByRole('dialog').count(), 0);
    assert.equal(
      await t.page.locator('iframe.message-frame').evaluate((f) => (f as HTMLIFrameElement).contentWindow!.location.href),
      await t.page.evaluate(() => location.href),
    );
    assert.equal(await frame(t).locator('#js').count(), 1);

    // Tracking pixels: width 1 and a style width of 0px; width 10 is none.
    await t.page.getByText('此邮件含 2 个追踪像素').waitFor();

    // A web link opens the check first.
    await frame(t).locator('#web').click();
    const dialog = t.page.getByRole('dialog');
    await dialog.getByText('https://example.com/offer?a=1&b=2').waitFor();
    await dialog.getByRole('button', { name: '在浏览器中打开' }).click();
    assert.deepEqual((await t.waitForCall('open_external')).args, { url: 'https://example.com/offer?a=1&b=2' });

    // Images only now, and only through the back end and the image cache.
    await t.page.getByRole('button', { name: '显示图片' }).click();
    await t.waitForCall('fetch_remote_image', 3);
    const asked = (await t.calls('fetch_remote_image')).map((c) => c.args.url);
    assert.deepEqual(asked, [`${remoteOrigin}/held.png`, `${remoteOrigin}/banner.png`, `${remoteOrigin}/photo.png`]);
    await frame(t).locator('img[alt="photo"][src^="orvan-img://cache/"]').waitFor({ state: 'attached' });
    await t.page.waitForTimeout(500);
    assert.deepEqual(hits, []);
    assert.equal(await t.page.evaluate(() => (window as { __pwned?: unknown }).__pwned), undefined);
    await t.close();
  });
});

describe('reader pane', () => {
  it('shows the newsletter plain first, HTML on consent, and a sender domain that loads its images', async () => {
    const t = await openMessage(NEWSLETTER_THREAD);
    await frame(t).getByText('本周精选：10 款提升效率的桌面工具').waitFor();
    assert.equal(await t.calls('fetch_remote_image').then((c) => c.length), 0);
    await t.page.getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByRole('dialog').getByRole('button', { name: '显示 HTML' }).click();
    await frame(t).locator('h1').waitFor();
    await t.page.getByRole('button', { name: '始终显示此发件域的图片' }).click();
    const saved = JSON.parse(String((await t.waitForCall('ui_config_set')).args.json));
    assert.deepEqual(saved.imgDomains, ['mail.shop.example.com']);
    await t.waitForCall('fetch_remote_image');
    await t.page.getByText('已自动显示此发件域的图片').waitFor();
    // Once the images are in, nothing says they are blocked.
    await t.page.getByText('远程内容已阻断', { exact: false }).waitFor({ state: 'detached' });
    await t.screenshot('reader-newsletter-html');
    await t.close();
  });

  it('starts every message afresh: its own body from the top, though images of the one before arrive late', async () => {
    const t = await openMessage(NEWSLETTER_THREAD);
    await t.page.getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByRole('dialog').getByRole('button', { name: '显示 HTML' }).click();
    await frame(t).locator('h1').waitFor();
    await t.page.locator('.reader-scroll').evaluate((el) => (el.scrollTop = 300));
    await t.answer('fetch_remote_image', { value: { hash: 'a'.repeat(64) }, held: true });
    await t.page.getByRole('button', { name: '显示图片' }).click();
    await t.waitForCall('fetch_remote_image');

    await t.page.locator('.tl-row[data-index="1"]').click();
    await t.page.locator('.msg-subject', { hasText: 'Re: 服务器迁移计划' }).waitFor();
    await frame(t).getByText('Hi team, attached are the notes from this week.').waitFor();
    assert.equal(await t.page.locator('.reader-scroll').evaluate((el) => el.scrollTop), 0);
    // The newsletter's images come in only now.
    const images = [...newsletterHtml().matchAll(/data-jurl="/g)].length;
    await t.answer('fetch_remote_image', { value: { hash: 'a'.repeat(64) } });
    await t.release('fetch_remote_image');
    await t.waitForCall('fetch_remote_image', images);
    await t.page.waitForTimeout(300);
    assert.equal(await frame(t).locator('h1').count(), 0);
    await frame(t).getByText('Hi team, attached are the notes from this week.').waitFor();

    // Back on the newsletter, its images wait for the button again.
    await t.page.locator(`.tl-row[data-index="${NEWSLETTER_THREAD}"]`).click();
    await t.page.getByText('正在显示净化后的 HTML').waitFor();
    await frame(t).locator('h1').waitFor();
    assert.equal(await frame(t).locator('img[src^="orvan-img:"]').count(), 0);
    assert.equal(await t.page.getByRole('button', { name: '显示图片' }).isEnabled(), true);
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });

  it('never offers HTML when the setting reads plain text; shows the signature state', async () => {
    const t = await openMessage(NEWSLETTER_THREAD, {
      answers: {
        ui_config_get: { value: JSON.stringify({ plainTextRead: true }) },
      },
    });
    assert.equal(await t.page.getByRole('button', { name: '显示 HTML' }).count(), 0);
    await t.close();
    const signed = viewWith(4, (v) => {
      v.record.pgpSignatureState = 'verified';
      v.record.isEncrypted = true;
    });
    const t2 = await openMessage(4, { answers: { get_message: { value: signed } } });
    const badge = t2.page.locator('.sig-badge');
    assert.match((await badge.textContent()) ?? '', /^⚑ 签名有效 · 🔐 \S/);
    assert.equal(await badge.evaluate((el) => getComputedStyle(el).color), 'rgb(46, 125, 50)');
    await t2.close();
  });

  it('pages through 30 attachments and saves a selection until the first failure', async () => {
    const t = await openMessage(ATTACHMENTS_THREAD, {
      answers: { directory_pick_path: { value: '/home/user/Downloads' } },
    });
    await t.page.getByText('当前显示第 1 - 10 个 · 共 30 个 · 第 1 / 3 页').waitFor();
    assert.equal(await t.page.locator('.att-row').count(), 10);
    await t.page.getByText('(未命名附件)').waitFor();
    await t.page.locator('.att-row').nth(0).click();
    await t.page.locator('.att-row').nth(1).click();
    await t.page.locator('.att-row').nth(2).click();
    await t.answerWhen('download_attachment', { attachmentId: 50_001 }, { error: 'io: 磁盘已满' });
    await t.page.getByRole('button', { name: '下载所选（3）' }).click();
    await t.page.getByRole('alertdialog').waitFor();
    const saves = await t.calls('download_attachment');
    assert.deepEqual(
      saves.map((c) => c.args.attachmentId),
      [50_000, 50_001],
    );
    assert.deepEqual((await t.calls('resolve_unique_path'))[0]!.args, { dir: '/home/user/Downloads', filename: '项目资料-第1部分.pdf' });
    await t.page.keyboard.press('Escape');
    await t.page.getByRole('button', { name: '下一页 ›' }).last().click();
    await t.page.getByText('当前显示第 11 - 20 个 · 共 30 个 · 第 2 / 3 页').waitFor();
    await t.screenshot('reader-attachments');
    await t.close();
  });

  it('reads a list of attachments that is not known yet once, and offers to retry when offline', async () => {
    const view = viewWith(4, (v) => {
      v.record.hasAttachments = true;
      v.record.attachments = [];
    });
    const t = await openMessage(4, {
      answers: { get_message: { value: view }, refresh_attachments: { error: 'io: 网络不可达' } },
    });
    await t.page.getByText('附件暂时无法读取（离线）').waitFor();
    assert.equal((await t.calls('refresh_attachments')).length, 1);
    assert.equal(await t.page.getByRole('alertdialog').count(), 0);
    await t.answer('refresh_attachments', {
      value: [{ id: 1, filename: '报价单.pdf', mimeType: 'application/pdf', size: 2048, contentId: null, isInline: false }],
    });
    await t.page.getByRole('button', { name: '重新读取' }).click();
    await t.page.getByText('报价单.pdf').waitFor();
    await t.close();
  });

  it('stays usable with a 10 MB body, 5,000 recipients, a 100 KB subject and an invalid date', async () => {
    const mark = 'BODY-MARK';
    const view = viewWith(4, (v) => {
      v.record.subject = '题'.repeat(100_000);
      v.record.recipients = Array.from({ length: 5000 }, (_, i) => `user${i}@example.com`).join(', ');
      v.record.receivedAt = Number.NaN;
      v.record.bodyText = mark;
      v.plainHtml = plainPage(mark);
      (v.record as unknown as Record<string, unknown>).attachments = null;
      (v as unknown as Record<string, unknown>).links = undefined;
    });
    // The body is made in the page: handed to the fake as a start-up script,
    // 20 MB of it held the page's load up for longer than the body took to show.
    const t = await h.open('index.html', { viewport: VIEW });
    await t.waitForCall('main_window_ready');
    await t.page.evaluate(
      ([v, m]) => {
        const body = '很长的正文。'.repeat(600_000);
        v.record.bodyText = body;
        v.plainHtml = String(v.plainHtml).replace(m, body);
        window.__fake!.answer('get_message', { value: v });
      },
      [view, mark] as const,
    );
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
    await t.page.locator('.tl-row[data-index="4"]').click();
    await t.page.getByText('另外 4998 位').waitFor();
    assert.match((await t.page.locator('.msg-meta').textContent()) ?? '', /—/);
    // The first megabyte of the body is shown, and the reader says so.
    await t.page.getByText('正文过长，只显示了前 1 MB').waitFor();
    const shown = await frame(t).locator('body').evaluate((b) => b.textContent!.length);
    assert.ok(shown > 500_000 && shown <= 1 << 20, `${shown} characters in the frame`);
    // The list still answers.
    await t.page.locator('.tl-row').nth(6).click();
    await t.waitForCall('get_message', 2);
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });
});

describe('a long message', () => {
  it('is written into its frame piece by piece to the document a whole parse makes, and stops when another view replaces it', async () => {
    // Close to the megabyte shown: written a piece a frame, it takes some
    // 30 frames. Attribute values hold '>' and the text characters of two
    // code units, where pieces may end.
    const paragraphs = Array.from(
      { length: 9000 },
      (_, n) => `<p id="p${n}" title="a>b ${n}">第 ${n} 段 😀𠀀 <b>粗体</b> <a href="https://example.com/${n}">链接</a></p>`,
    ).join('\n');
    const plain = `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>${paragraphs}</body></html>`;
    assert.ok(plain.length < 1 << 20);
    const view = viewWith(4, (v) => {
      v.plainHtml = plain;
      v.safeHtml = '<p id="html-view">HTML 视图</p>';
      v.record.safeHtml = v.safeHtml;
    });
    const t = await h.open('index.html', { viewport: VIEW, initScript: FRAME_HOLD, answers: { get_message: { value: view } } });
    await t.waitForCall('main_window_ready');
    await t.page.locator('.fp-row', { hasText: '收件箱' }).click();
    const row = t.page.locator('.tl-row[data-index="4"]');
    await row.waitFor();
    // The frames the writer waits for are held: it stops after its first
    // piece until they are let go, however slow the machine.
    await holdFrames(t);
    await row.click();
    await frame(t).locator('#p0').waitFor();
    assert.equal(await frame(t).locator('#p8999').count(), 0, 'the plain view is still being written');
    // The HTML view asked for while the plain one is still being written.
    await t.page.getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByRole('dialog').getByRole('button', { name: '显示 HTML' }).click();
    await frame(t).locator('#html-view').waitFor();
    // The frames the plain view's writer waited for come now: nothing of it
    // follows the HTML view.
    await releaseFrames(t);
    await t.page.waitForFunction(() => document.querySelector('iframe')?.contentDocument?.readyState === 'complete');
    await t.page.evaluate(
      () =>
        new Promise<void>((resolve) =>
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              // A task posted now runs after any the frames before posted.
              const channel = new MessageChannel();
              channel.port1.onmessage = () => resolve();
              channel.port2.postMessage(null);
            }),
          ),
        ),
    );
    const written = await t.page.locator('iframe.message-frame').evaluate((f) => {
      const d = (f as HTMLIFrameElement).contentDocument!;
      return { state: d.readyState, paragraphs: d.querySelectorAll('p').length };
    });
    assert.deepEqual(written, { state: 'complete', paragraphs: 1 });

    await t.page.getByRole('button', { name: '返回纯文本' }).click();
    await frame(t).locator('#p8999').waitFor({ state: 'attached' });
    await t.page.waitForFunction(() => document.querySelector('iframe')?.contentDocument?.readyState === 'complete');
    const [shown, whole] = await t.page.locator('iframe.message-frame').evaluate((f, doc) => {
      const frameEl = f as HTMLIFrameElement;
      const parsed = new DOMParser().parseFromString(doc, 'text/html');
      return [frameEl.contentDocument!.body.innerHTML, parsed.body.innerHTML];
    }, plain);
    assert.ok(shown === whole, 'the frame holds the document a whole parse makes');
    // The frame is as tall as what was written.
    const [frameHeight, contentHeight] = await t.page
      .locator('iframe.message-frame')
      .evaluate((f) => [
        f.getBoundingClientRect().height,
        (f as HTMLIFrameElement).contentDocument!.documentElement.getBoundingClientRect().height,
      ]);
    assert.ok(Math.abs(frameHeight! - Math.ceil(contentHeight!)) <= 1 && frameHeight! > 50_000, `${frameHeight} / ${contentHeight}`);
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });
});

// The back end's sanitised HTML of tests/data/reading/dark_table.eml: a dark
// block around a table whose last cell names no colour of its own. Laid out
// in quirks mode, a table takes neither the colour nor the size of the text
// around it, and that cell turns black on a dark ground.
const DARK_TABLE = `<div style="background-color: #0b0b0b; color: #dddddd">
<table style="background-color: #1a1a1a">
<tbody><tr><td><font color="#ffffff" face="Arial">Night Owl Weekly</font></td></tr>
<tr><td style="color: #f0f0f0; background-color: #222222">Stories after dark.</td></tr>
<tr><td style="background-color: #111111"><span style="color: #eeeeee">Under the stars tonight.</span></td></tr>
<tr><td><font>Moonlit footer text.</font></td></tr>
</tbody></table>
</div>`;

// How the frame's document lays the footer cell out.
const PRINT_LOOK_RECORDER = `
window.__printLook = null;
new MutationObserver((changes) => {
  for (const c of changes)
    for (const n of c.addedNodes)
      if (n instanceof HTMLIFrameElement && n.classList.contains('print-frame'))
        queueMicrotask(() => {
          const d = n.contentDocument;
          const cell = [...d.querySelectorAll('font')].find((f) => f.textContent.includes('Moonlit'));
          const style = d.defaultView.getComputedStyle(cell);
          window.__printLook = { mode: d.compatMode, colour: style.color, size: style.fontSize };
        });
}).observe(document, { subtree: true, childList: true });
`;
type Look = { mode: string; colour: string; size: string };
const footerLook = (t: TestPage): Promise<Look> =>
  frame(t)
    .locator('font', { hasText: 'Moonlit' })
    .evaluate((el) => {
      const style = getComputedStyle(el);
      return { mode: el.ownerDocument.compatMode, colour: style.color, size: style.fontSize };
    });

describe('the message frame\'s height', () => {
  // Errors the page reports as events only, as a resize observer's loop.
  const ERROR_RECORDER = `window.__errorEvents = [];
addEventListener('error', (e) => window.__errorEvents.push(String(e.message)));`;

  it('follows the window\'s width without a resize observer loop', async () => {
    const text = Array.from({ length: 40 }, (_, i) => `第 ${i + 1} 段：${'会议纪要与后续安排，请各位按时确认。'.repeat(6)}`).join('\n');
    const view = viewWith(4, (v) => {
      v.record.bodyText = text;
      v.plainHtml = plainPage(text);
    });
    // The reader window: nothing but the message changes size with it.
    const t = await h.open('index.html', {
      label: 'reader-win',
      hash: `win=reader&mid=${messageIdOf(4)}`,
      viewport: { width: 1000, height: 800 },
      initScript: ERROR_RECORDER,
      answers: { get_message: { value: view } },
    });
    await frame(t).getByText('第 40 段').waitFor();
    const fits = () => {
      const el = document.querySelector<HTMLIFrameElement>('iframe.message-frame')!;
      const content = Math.ceil(el.contentDocument!.documentElement.getBoundingClientRect().height);
      return el.getBoundingClientRect().height === Math.max(80, content);
    };
    // Each width wraps the text anew, and so changes the content's height.
    for (const width of [700, 1200, 560, 900, 640, 1000]) {
      await t.page.setViewportSize({ width, height: 800 });
      await t.page.waitForFunction(fits);
      if (width === 560) await t.screenshot('reader-window-narrow');
    }
    assert.deepEqual(await t.page.evaluate(() => (window as unknown as { __errorEvents: string[] }).__errorEvents), []);
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });
});

describe('mail laid out as a web page is', () => {
  const darkView = () =>
    viewWith(4, (v) => {
      v.safeHtml = DARK_TABLE;
      v.record.safeHtml = DARK_TABLE;
    });
  const standards = { mode: 'CSS1Compat', colour: 'rgb(221, 221, 221)', size: '14px' };
  const printed = { ...standards, size: '16px' };

  it('in standards mode: a table cell takes the text around the table, in the pane, the reader window and printing', async () => {
    const view = darkView();
    const t = await openMessage(4, {
      initScript: PRINT_LOOK_RECORDER,
      answers: { get_message: { value: view }, ui_config_get: { value: JSON.stringify({ buttons: ['print'] }) } },
    });
    await t.page.getByRole('button', { name: '显示 HTML' }).click();
    await t.page.getByRole('dialog').getByRole('button', { name: '显示 HTML' }).click();
    assert.deepEqual(await footerLook(t), standards);

    await t.page.locator('.tool-btn[data-tool="print"]').click();
    await t.page.waitForFunction(() => (window as unknown as { __printLook: unknown }).__printLook !== null);
    assert.deepEqual(await t.page.evaluate(() => (window as unknown as { __printLook: Look }).__printLook), printed);
    await t.close();

    const w = await h.open('index.html', {
      label: 'reader-win',
      hash: `win=reader&mid=${messageIdOf(4)}`,
      answers: { get_message: { value: view } },
    });
    await w.page.getByRole('button', { name: '显示 HTML' }).click();
    await w.page.getByRole('dialog').getByRole('button', { name: '显示 HTML' }).click();
    assert.deepEqual(await footerLook(w), standards);
    await w.close();
  });
});

describe('reader window', () => {
  const open = (mid: number, options: OpenOptions = {}) =>
    h.open('index.html', { label: 'reader-win', hash: `win=reader&mid=${mid}`, viewport: { width: 900, height: 680 }, ...options });

  it('shows the message, changes its flags, tells the main window and loads again', async () => {
    const t = await open(messageIdOf(NEWSLETTER_THREAD));
    await t.page.locator('.msg-subject').waitFor();
    assert.equal((await t.waitForCall('list_folders')).args.accountId, 1);
    await t.screenshot('reader-window');
    await t.page.getByRole('button', { name: /删除/ }).click();
    const flags = await t.waitForCall('set_message_flags');
    assert.equal((Number(flags.args.flags) & 8) !== 0, true);
    assert.deepEqual((await t.waitForCall('reader_emit')).args, {
      event: 'orvan-reader-changed',
      payload: messageIdOf(NEWSLETTER_THREAD),
    });
    await t.waitForCall('get_message', 2);
    await t.page.getByRole('button', { name: /回复/ }).click();
    assert.deepEqual((await t.waitForCall('reader_emit', 2)).args, {
      event: 'reader-win-compose',
      payload: { mode: 'reply', mid: messageIdOf(NEWSLETTER_THREAD) },
    });
    await t.page.locator('select.rw-move').selectOption({ label: 'Archive' });
    assert.deepEqual((await t.waitForCall('move_message')).args, { messageId: messageIdOf(NEWSLETTER_THREAD), targetFolderId: 16 });
    assert.deepEqual(t.pageErrors, []);
    await t.close();
  });

  it('switches to another message on "reader-win-load" and shows "no message" without an id', async () => {
    const t = await open(messageIdOf(4));
    await t.page.locator('.msg-subject').waitFor();
    await t.waitForListening('reader-win-load');
    await t.emit('reader-win-load', messageIdOf(ATTACHMENTS_THREAD));
    await t.page.getByText('项目资料汇总（30 个附件）').waitFor();
    await t.close();
    const empty = await h.open('index.html', { label: 'reader-win', hash: 'win=reader' });
    await empty.page.getByText('未选择邮件').waitFor();
    assert.equal((await empty.calls('get_message')).length, 0);
    await empty.close();
  });

  it('remembers its size 400 ms after a resize; the main page opens it at that size', async () => {
    const t = await open(messageIdOf(4), { storage: { 'orvan.lang': 'en' } });
    await t.page.getByText('From').waitFor();
    await t.page.setViewportSize({ width: 1000, height: 700 });
    await t.page.waitForFunction(() => localStorage.getItem('orvan.readerWin.rect') === '{"w":1000,"h":700}');
    await t.close();
    const main = await h.open('index.html', { viewport: VIEW, storage: { 'orvan.readerWin.rect': '{"w":300,"h":5000}' } });
    await main.waitForCall('main_window_ready');
    await main.page.locator('.fp-row', { hasText: '收件箱' }).click();
    await main.page.locator('.tl-row').nth(2).dblclick();
    assert.deepEqual((await main.waitForCall('open_reader_window')).args, { messageId: messageIdOf(2), width: 480, height: 1600 });
    await main.close();
  });
});

describe('status bar and fetching', () => {
  it('follows a run from the tray and shows a failure that retries on a click', async () => {
    const t = await h.open('index.html', { viewport: VIEW, answers: { sync_all_sequential: { value: null, held: true } } });
    await t.waitForCall('main_window_ready');
    await t.waitForListening('tray-fetch-all');
    await t.emit('tray-fetch-all', null);
    assert.deepEqual((await t.waitForCall('sync_all_sequential')).args, { accountIds: [1, 2] });
    await t.emit('sync-event', { accountId: 1, kind: 'Started', folder: null, detail: '' });
    await t.page.getByText('正在连接服务器…').waitFor();
    await t.emit('sync-event', { accountId: 1, kind: 'FolderSynced', folder: 'INBOX', detail: '' });
    await t.emit('sync-event', { accountId: 1, kind: 'MessageFetched', folder: null, detail: 'uid 9' });
    await t.page.getByText('正在收取 INBOX…').waitFor();
    assert.equal(await t.page.locator('.account-btn').first().isDisabled(), true);
    await t.emit('sync-all-state', { accountId: 1, email: 'lin.wen@example.com', index: 0, total: 2, state: 'done', pulledNew: 1, detail: '' });
    await t.emit('sync-all-state', { accountId: 2, email: 'ops@example.org', index: 1, total: 2, state: 'failed', pulledNew: 0, detail: '协议层: 认证失败: 535' });
    await t.page.waitForTimeout(100);
    await t.release('sync_all_sequential');
    await t.page.getByRole('alertdialog').waitFor();
    await t.page.keyboard.press('Escape');
    const status = t.page.locator('.sb-failed');
    assert.equal(await status.textContent(), '同步失败，点击重试：ops@example.org：协议层: 认证失败: 535');
    await t.screenshot('status-failed');
    await t.answer('sync_all_sequential', { value: null });
    await status.click();
    assert.deepEqual((await t.waitForCall('sync_all_sequential', 2)).args, { accountIds: [1, 2] });
    await t.page.getByText('同步完成 · 新邮件 1 封').waitFor();
    await t.close();
  });

  it('fetches the first account on "tray-fetch-new" when none is selected', async () => {
    const t = await h.open('index.html');
    await t.waitForCall('main_window_ready');
    await t.waitForListening('tray-fetch-new');
    await t.emit('tray-fetch-new', null);
    assert.deepEqual((await t.waitForCall('sync_all_sequential')).args, { accountIds: [1] });
    await t.close();
  });
});
