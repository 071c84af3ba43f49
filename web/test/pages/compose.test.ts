// The compose form in Chromium against the bridge fake: what the recipient
// fields hand to send_mail, replies and forwards of a real-shaped message,
// attachments, drafts by Escape (with attachments, and a save that fails),
// send later, encryption, the signature, receipts, and input too large.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import type { ComposeDto, MessageViewDto } from '../../src/lib/types';
import { RECIPIENT_CASES } from '../cases/recipients';
import { messageIdOf, messageView } from '../fake/fixtures';
import { startHarness, type Harness, type OpenOptions, type TestPage } from '../harness/browser';
import { openInbox } from '../harness/mail';
import { sawToast, TOAST_RECORDER } from '../harness/toasts';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

async function openMain(options: OpenOptions = {}): Promise<TestPage> {
  const t = await h.open('index.html', { initScript: TOAST_RECORDER, ...options });
  await t.waitForCall('main_window_ready');
  return t;
}

const form = (t: TestPage) => t.page.getByRole('dialog', { name: '写邮件' });

// A send that closes the form shows its receipt for under a second first; on
// a loaded machine the test may look only after the form has gone. The
// recorder, run in the page before its scripts, keeps each state a receipt
// showed, in order.
const RECEIPT_RECORDER = `
window.__receipts = [];
new MutationObserver(() => {
  for (const chip of document.querySelectorAll('.compose-receipt .state-chip')) {
    const state = [...chip.classList].find((c) => c.startsWith('state-') && c !== 'state-chip');
    if (state && window.__receipts[window.__receipts.length - 1] !== state) window.__receipts.push(state);
  }
}).observe(document, { subtree: true, childList: true, attributes: true });
`;

// Waits until a receipt has shown the state ("queued", "sent", ...).
async function sawReceipt(t: TestPage, state: string): Promise<void> {
  await t.page.waitForFunction((want) => (window as unknown as { __receipts: string[] }).__receipts.includes(want), `state-${state}`);
}

async function openCompose(t: TestPage) {
  await t.page.locator('.title-bar button', { hasText: '✚' }).click();
  await form(t).waitFor();
}

const toField = (t: TestPage) => form(t).locator('#compose-to');
const body = (t: TestPage) => form(t).getByRole('textbox', { name: '正文' });
const sendNow = (t: TestPage) => form(t).getByRole('button', { name: /立即发送/ });

async function sent(t: TestPage, n = 1): Promise<{ compose: ComposeDto; attachments?: unknown[] }> {
  return (await t.waitForCall('send_mail', n)).args as { compose: ComposeDto; attachments?: unknown[] };
}

// A message as the back end answers it: named sender, several recipients
// (the account's own address among them, in another case; a name with a
// comma, unquoted as stored), a multi-line body and two attachments.
function realMessage(): MessageViewDto {
  const view = messageView(1000);
  view.record = {
    ...view.record,
    id: 1000,
    subject: '季度报告草稿，请在周五前审阅',
    fromText: '王芳 <wang.fang@example.com>',
    recipients: 'Lin Wen <LIN.WEN@example.com>, Li, Wei <li.wei@example.cn>, wang.fang@example.com',
    bodyText: '你好，\n\n附件是本季度的报告草稿。\n\n王芳',
    hasAttachments: true,
    attachments: [
      { id: 31, filename: '报告.pdf', mimeType: 'application/pdf', size: 4, contentId: null, isInline: false },
      { id: 32, filename: 'data.csv', mimeType: 'text/csv', size: 3, contentId: null, isInline: false },
    ],
  };
  return view;
}

describe('compose recipients', () => {
  it('hands send_mail the bare addresses of every recipient text, and names the bad ones instead of sending', async () => {
    // A send that ends "retrying" keeps the form open for the next text.
    const t = await openMain({ compose: { sendOutcome: 'retrying' } });
    await openCompose(t);
    let sends = 0;
    for (const c of RECIPIENT_CASES) {
      await toField(t).fill(c.text);
      await sendNow(t).click();
      if (c.bad) {
        const alert = form(t).getByRole('alert');
        await alert.waitFor();
        for (const b of c.bad) assert.ok((await alert.textContent())!.includes(b), `${c.name}: ${await alert.textContent()}`);
      } else if (c.to!.length === 0) {
        await sawToast(t, '请填写至少一个收件人');
      } else {
        const args = await sent(t, ++sends);
        assert.deepEqual(args.compose.to, c.to, c.name);
        assert.equal(await form(t).getByRole('alert').count(), 0, c.name);
      }
      assert.equal((await t.calls('send_mail')).length, sends, c.name);
    }
    await t.close();
  });

  it('reads Cc and Bcc the same way and sends an address once, in its first field', async () => {
    const t = await openMain();
    await openCompose(t);
    await toField(t).fill('王芳 <wang.fang@example.com>');
    await form(t).getByRole('button', { name: 'Cc/Bcc' }).click();
    await form(t).getByLabel('抄送').fill('"Li, Wei" <li.wei@example.cn>; WANG.FANG@example.com');
    await form(t).getByLabel('密送').fill('boss@example.com');
    await form(t).getByLabel('主题').fill('周报');
    await sendNow(t).click();
    const { compose, attachments } = await sent(t);
    assert.deepEqual(
      { to: compose.to, cc: compose.cc, bcc: compose.bcc, subject: compose.subject, identityId: compose.identityId },
      { to: ['wang.fang@example.com'], cc: ['li.wei@example.cn'], bcc: ['boss@example.com'], subject: '周报', identityId: null },
    );
    assert.equal(attachments, undefined);
    assert.equal('scheduledAt' in compose, false);
    // Sent: the form closes.
    await form(t).waitFor({ state: 'detached' });
    await t.close();
  });
});

describe('reply and forward', () => {
  it('a reply from a reader window quotes the original, prefixes the subject once and writes to the sender', async () => {
    const t = await openMain({ answers: { get_message: { value: realMessage() } } });
    await t.emit('reader-win-compose', { mode: 'reply', mid: 1000 });
    await form(t).waitFor();
    assert.equal(await toField(t).inputValue(), '王芳 <wang.fang@example.com>');
    assert.equal(await form(t).getByLabel('主题').inputValue(), 'Re: 季度报告草稿，请在周五前审阅');
    assert.equal(
      await body(t).inputValue(),
      '\n\n---- 引用原文 ----\n> 你好，\n> \n> 附件是本季度的报告草稿。\n> \n> 王芳\n',
    );
    assert.equal(await t.page.evaluate(() => document.activeElement?.id), 'compose-to');
    // The source's files are offered, not taken by default.
    const box = form(t).getByRole('checkbox', { name: /带上原邮件附件（2）/ });
    assert.equal(await box.isChecked(), false);
    await sendNow(t).click();
    const { compose, attachments } = await sent(t);
    assert.deepEqual(compose.to, ['wang.fang@example.com']);
    assert.equal(attachments, undefined);
    assert.equal((await t.calls('get_attachment_bytes')).length, 0);
    await t.close();
  });

  it('every way to answer names the message answered, so that the answer joins its conversation; a forward names none', async () => {
    const t = await openInbox(h, {
      initScript: TOAST_RECORDER,
      answers: { ui_config_get: { value: JSON.stringify({ buttons: ['reply', 'replyAll', 'forward'] }) } },
    });
    const row = (i: number) => t.page.locator(`.tl-row[data-index="${i}"]`);
    await row(4).click();
    await t.page.locator('.msg-subject').waitFor();
    const cases: { how: string; act: () => Promise<unknown>; answers: number | undefined }[] = [
      { how: 'the toolbar\'s reply', act: () => t.page.locator('.tool-btn[data-tool="reply"]').click(), answers: messageIdOf(4) },
      { how: 'the toolbar\'s reply to all', act: () => t.page.locator('.tool-btn[data-tool="replyAll"]').click(), answers: messageIdOf(4) },
      { how: 'the reader\'s reply', act: () => t.page.locator('.msg-actions').getByRole('button', { name: /回复/ }).click(), answers: messageIdOf(4) },
      {
        how: 'the r key',
        act: async () => {
          await t.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
          await t.page.keyboard.press('r');
        },
        answers: messageIdOf(4),
      },
      {
        how: 'the menu of another thread',
        act: async () => {
          await row(6).click({ button: 'right' });
          await t.page.getByRole('menuitem', { name: /回复/ }).click();
        },
        answers: messageIdOf(6),
      },
      { how: 'a reader window', act: () => t.emit('reader-win-compose', { mode: 'reply', mid: messageIdOf(8) }), answers: messageIdOf(8) },
      { how: 'the toolbar\'s forward', act: () => t.page.locator('.tool-btn[data-tool="forward"]').click(), answers: undefined },
      { how: 'the reader\'s forward', act: () => t.page.locator('.msg-actions').getByRole('button', { name: /转发/ }).click(), answers: undefined },
    ];
    let sends = 0;
    for (const c of cases) {
      await c.act();
      await form(t).waitFor();
      if ((await toField(t).inputValue()) === '') await toField(t).fill('li.lei@example.com');
      await sendNow(t).click();
      const { compose } = await sent(t, ++sends);
      assert.equal(compose.inReplyTo, c.answers, c.how);
      await form(t).waitFor({ state: 'detached' });
    }
    await t.close();
  });

  it('a forward carries the source attachments when asked', async () => {
    const t = await openMain({
      answers: { get_message: { value: realMessage() } },
      compose: { attachmentBytes: { '1000/31': 'QUJDRA==', '1000/32': 'eCx5' } },
    });
    await t.emit('reader-win-compose', { mode: 'forward', mid: 1000 });
    await form(t).waitFor();
    assert.equal(await toField(t).inputValue(), '');
    assert.equal(await form(t).getByLabel('主题').inputValue(), 'Fw: 季度报告草稿，请在周五前审阅');
    await form(t).getByRole('checkbox', { name: /带上原邮件附件/ }).check();
    await toField(t).fill('li.lei@example.com');
    await sendNow(t).click();
    const { attachments } = await sent(t);
    assert.deepEqual(attachments, [
      { filename: '报告.pdf', mimeType: 'application/pdf', dataB64: 'QUJDRA==' },
      { filename: 'data.csv', mimeType: 'text/csv', dataB64: 'eCx5' },
    ]);
    await form(t).waitFor({ state: 'detached' });

    await t.close();
  });

  it('a source attachment that cannot be read stops the whole send', async () => {
    // The second file is gone from the store.
    const t = await openMain({
      answers: { get_message: { value: realMessage() } },
      compose: { attachmentBytes: { '1000/31': 'QUJDRA==' } },
    });
    await t.emit('reader-win-compose', { mode: 'forward', mid: 1000 });
    await form(t).waitFor();
    await form(t).getByRole('checkbox', { name: /带上原邮件附件/ }).check();
    await toField(t).fill('li.lei@example.com');
    await sendNow(t).click();
    await t.page.getByRole('alertdialog').waitFor();
    assert.equal((await t.calls('get_attachment_bytes')).length, 2);
    assert.equal((await t.calls('send_mail')).length, 0);
    await sawToast(t, '原邮件附件读取失败，未发送');
    // Nothing typed is lost.
    assert.equal(await toField(t).inputValue(), 'li.lei@example.com');
    await t.close();
  });
});

describe('attachments and drafts', () => {
  it('lists picked files with their type and size, and removes one', async () => {
    const t = await openMain({
      answers: {
        pick_attachment_files: {
          value: [
            { name: '季度报告.PDF', rawB64: 'QUJDRA==' },
            { name: 'README', rawB64: 'QUJDREVGR0g=' },
          ],
        },
      },
    });
    await openCompose(t);
    await form(t).getByRole('button', { name: /添加附件/ }).click();
    const rows = form(t).locator('.compose-att');
    await rows.nth(1).waitFor();
    assert.deepEqual(await rows.allTextContents(), ['季度报告.PDF4 B✕', 'README7 B✕']);
    assert.equal(await form(t).locator('.compose-att-total').textContent(), '共 2 个附件 · 11 B');
    await form(t).getByRole('button', { name: '移除附件 README' }).click();
    assert.equal(await rows.count(), 1);
    await toField(t).fill('a@example.org');
    await sendNow(t).click();
    assert.deepEqual((await sent(t)).attachments, [{ filename: '季度报告.PDF', mimeType: 'application/pdf', dataB64: 'QUJDRA==' }]);
    await t.close();
  });

  it('Escape saves the draft and keeps the attachments, which come back with the next new message', async () => {
    const t = await openMain({ answers: { pick_attachment_files: { value: [{ name: 'plan.xlsx', rawB64: 'QUJDRA==' }] } } });
    await openCompose(t);
    await toField(t).fill('王芳 <wang.fang@example.com>');
    await form(t).getByLabel('主题').fill('计划');
    await body(t).fill('见附件');
    await form(t).getByRole('button', { name: /添加附件/ }).click();
    await form(t).locator('.compose-att').waitFor();
    await t.page.keyboard.press('Escape');
    await form(t).waitFor({ state: 'detached' });
    const draft = (await t.waitForCall('save_draft')).args as { compose: ComposeDto };
    assert.deepEqual(
      { to: draft.compose.to, subject: draft.compose.subject, bodyText: draft.compose.bodyText },
      { to: ['wang.fang@example.com'], subject: '计划', bodyText: '见附件' },
    );
    assert.deepEqual(Object.keys(draft), ['compose']);
    await t.page.waitForFunction(() => (window as unknown as { __toasts: string[] }).__toasts.some((x) => /附件不随草稿保存/.test(x)));

    await openCompose(t);
    assert.equal(await toField(t).inputValue(), '王芳 <wang.fang@example.com>');
    assert.equal(await body(t).inputValue(), '见附件');
    assert.equal(await form(t).locator('.compose-att-name').textContent(), 'plan.xlsx');
    // Taken back once: closing with the cross discards it.
    await form(t).getByRole('button', { name: '关闭' }).click();
    await openCompose(t);
    assert.equal(await toField(t).inputValue(), '');
    assert.equal(await form(t).locator('.compose-att').count(), 0);
    await t.close();
  });

  it('a draft without attachments is not kept once saved; Ctrl+S saves and keeps the form open', async () => {
    const t = await openMain();
    await openCompose(t);
    await toField(t).fill('a@example.org');
    await t.page.keyboard.press('Control+s');
    await t.waitForCall('save_draft');
    await sawToast(t, '存草稿 ✓');
    await form(t).waitFor();
    await t.page.keyboard.press('Escape');
    await t.waitForCall('save_draft', 2);
    await form(t).waitFor({ state: 'detached' });
    await openCompose(t);
    assert.equal(await toField(t).inputValue(), '');
    await t.close();
  });

  it('Escape whose save fails brings the form back with everything, and the error dialog takes the next Escape', async () => {
    // The save answers only when the test lets it, after the form has gone.
    const t = await openMain({ answers: { save_draft: { error: '存储层: io: 磁盘已满 (os error 28)', held: true } } });
    await openCompose(t);
    await toField(t).fill('a@example.org');
    await body(t).fill('很长的一段正文');
    await t.page.keyboard.press('Escape');
    await form(t).waitFor({ state: 'detached' });
    await t.waitForCall('save_draft');
    await t.release('save_draft');
    await t.page.getByRole('alertdialog').waitFor();
    await form(t).waitFor();
    assert.equal(await body(t).inputValue(), '很长的一段正文');
    assert.equal(await toField(t).inputValue(), 'a@example.org');
    await t.page.keyboard.press('Escape');
    await t.page.getByRole('alertdialog').waitFor({ state: 'detached' });
    assert.equal(await form(t).count(), 1);
    assert.equal((await t.calls('save_draft')).length, 1);
    await t.close();
  });
});

describe('a new form while one is open', () => {
  // A reader window's Reply and the tray's New message arrive while the user
  // is writing: the open form is kept as a draft before the new one opens.
  const cases = [
    {
      name: 'a reply from a reader window',
      event: 'reader-win-compose',
      payload: { mode: 'reply', mid: 1000 },
      subject: 'Re: 季度报告草稿，请在周五前审阅',
      to: '王芳 <wang.fang@example.com>',
    },
    { name: 'a new message from the tray', event: 'tray-compose-new', payload: null, subject: '', to: '' },
  ];
  for (const c of cases)
    it(`${c.name} puts the open form away as a draft first and says so`, async () => {
      const t = await openMain({ answers: { get_message: { value: realMessage() } } });
      await openCompose(t);
      await toField(t).fill('keep@example.org');
      await form(t).getByLabel('主题').fill('未写完');
      await body(t).fill('正文还没写完');
      await t.emit(c.event, c.payload);
      const draft = (await t.waitForCall('save_draft')).args as { compose: ComposeDto };
      assert.deepEqual(
        { to: draft.compose.to, subject: draft.compose.subject, bodyText: draft.compose.bodyText },
        { to: ['keep@example.org'], subject: '未写完', bodyText: '正文还没写完' },
      );
      await sawToast(t, '存草稿 ✓');
      await t.page.waitForFunction((want) => (document.querySelector('#compose-to') as HTMLInputElement | null)?.value === want, c.to);
      assert.equal(await form(t).getByLabel('主题').inputValue(), c.subject);
      assert.equal(await form(t).count(), 1);
      await t.close();
    });

  it('what a draft cannot keep comes back with the next new message', async () => {
    const t = await openMain({ answers: { pick_attachment_files: { value: [{ name: 'plan.xlsx', rawB64: 'QUJDRA==' }] } } });
    await openCompose(t);
    await toField(t).fill('keep@example.org');
    await form(t).getByRole('button', { name: /添加附件/ }).click();
    await form(t).locator('.compose-att').waitFor();
    await t.emit('tray-compose-new', null);
    await t.waitForCall('save_draft');
    await t.page.waitForFunction(() => (window as unknown as { __toasts: string[] }).__toasts.some((x) => /附件不随草稿保存/.test(x)));
    // The tray's form is a new one; the put-away form waits for the next.
    assert.equal(await toField(t).inputValue(), '');
    await form(t).getByRole('button', { name: '关闭' }).click();
    await openCompose(t);
    assert.equal(await toField(t).inputValue(), 'keep@example.org');
    assert.equal(await form(t).locator('.compose-att-name').textContent(), 'plan.xlsx');
    await t.close();
  });
});

describe('send later, encryption and the signature', () => {
  it('refuses a time in the past, then queues the message for the chosen time and closes', async () => {
    const t = await openMain({ initScript: TOAST_RECORDER + RECEIPT_RECORDER });
    await openCompose(t);
    await toField(t).fill('a@example.org');
    await form(t).getByRole('button', { name: /⏰ 定时发送/ }).click();
    const when = form(t).locator('input[type="datetime-local"]');
    const text = (ms: number) => {
      const d = new Date(ms);
      const p = (n: number) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
    };
    const now = await t.page.evaluate(() => Date.now());
    await when.fill(text(now - 60_000));
    await form(t).getByRole('button', { name: '确认定时' }).click();
    await sawToast(t, '请选择一个未来的时间');
    assert.equal((await t.calls('send_mail')).length, 0);
    // Send now is hidden while the schedule row shows.
    assert.equal(await sendNow(t).count(), 0);

    const later = now + 2 * 86_400_000;
    await when.fill(text(later));
    await form(t).getByRole('button', { name: '确认定时' }).click();
    const { compose } = await sent(t);
    assert.equal(compose.scheduledAt, new Date(text(later)).getTime());
    await sawReceipt(t, 'queued');
    await sawToast(t, '已加入定时发送');
    await form(t).waitFor({ state: 'detached' });
    await t.close();
  });

  it('appends the signature from the settings and hands the encryption choice to the back end', async () => {
    const t = await openMain({ storage: { 'orvan.signature': '林文\n沃文团队' } });
    await openCompose(t);
    assert.equal(await body(t).inputValue(), '\n\n-- \n林文\n沃文团队');
    await toField(t).fill('a@example.org');
    await sendNow(t).click();
    assert.equal((await sent(t)).compose.encrypt, false);
    await form(t).waitFor({ state: 'detached' });

    await openCompose(t);
    await toField(t).fill('a@example.org');
    await body(t).press('Control+Home');
    await body(t).pressSequentially('好的');
    await form(t).getByRole('checkbox', { name: /加密/ }).check();
    await t.page.keyboard.press('Control+Enter');
    const { compose } = await sent(t, 2);
    assert.equal(compose.encrypt, true);
    assert.equal(compose.bodyText, '好的\n\n-- \n林文\n沃文团队');
    await t.close();
  });
});

describe('receipts and failures', () => {
  it('a send that will be retried shows its receipt and a button that runs the outbox', async () => {
    const t = await openMain({ compose: { sendOutcome: 'retrying' } });
    await openCompose(t);
    await toField(t).fill('a@example.org');
    await sendNow(t).click();
    const receipt = form(t).locator('.compose-receipt');
    await receipt.waitFor();
    assert.equal(await receipt.locator('.state-chip').textContent(), '重试中');
    assert.match((await receipt.textContent()) ?? '', /#1.*连接被拒绝/);
    await receipt.getByRole('button', { name: /刷新/ }).click();
    assert.deepEqual((await t.waitForCall('process_outbox')).args, { accountId: 1, maxItems: 10 });
    await sawToast(t, '已重新发送');
    // Still open: the user decides.
    assert.equal(await form(t).count(), 1);
    await t.close();
  });

  it('a refused send goes to the error dialog and keeps the form', async () => {
    const t = await openMain({ answers: { send_mail: { error: '配置缺失或非法: PGP 缺钥拒绝（策略 reject）：以下收件人无公钥 → a@example.org' } } });
    await openCompose(t);
    await toField(t).fill('a@example.org');
    await body(t).fill('正文');
    await sendNow(t).click();
    await t.page.getByRole('alertdialog').waitFor();
    await t.page.getByRole('alertdialog').getByRole('button', { name: '关闭' }).last().click();
    assert.equal(await body(t).inputValue(), '正文');
    assert.equal(await sendNow(t).isEnabled(), true);
    await t.close();
  });
});

describe('input too large', () => {
  it('10,000 pasted recipients: the form says how many and sends nothing', async () => {
    const t = await openMain();
    await openCompose(t);
    const many = Array.from({ length: 10_000 }, (_, i) => `用户 ${i} <user${i}@example.org>`).join(', ');
    await toField(t).fill(many);
    await sendNow(t).click();
    await form(t).getByRole('alert').waitFor();
    assert.equal(await form(t).getByRole('alert').textContent(), '收件人过多：10000 个，一封邮件最多 500 个');
    assert.equal((await t.calls('send_mail')).length, 0);
    assert.equal((await toField(t).inputValue()).length, many.length);
    await t.close();
  });

  it('a file over the limit or one that is gone is refused by name, and nothing in the form is lost', async () => {
    const t = await openMain();
    await openCompose(t);
    await toField(t).fill('a@example.org');
    await body(t).fill('正文保留');
    const refusals = [
      '附件 disk.iso 超过 25MB 上限，请分段压缩后添加',
      '读取 报告.pdf 失败: No such file or directory (os error 2)',
    ];
    for (const text of refusals) {
      await t.answer('pick_attachment_files', { error: text });
      await form(t).getByRole('button', { name: /添加附件/ }).click();
      const alert = form(t).getByRole('alert');
      await alert.waitFor();
      assert.equal(await alert.textContent(), `未能添加附件：${text}`);
      assert.equal(await form(t).locator('.compose-att').count(), 0);
    }
    assert.equal(await body(t).inputValue(), '正文保留');
    assert.equal(await toField(t).inputValue(), 'a@example.org');
    await t.close();
  });

  it('a 50 MB attachment is refused with the back end\'s text; a 5 MB body stays editable and is sent whole', async () => {
    const t = await openMain({
      compose: { picks: [[{ name: 'backup.zip', size: 50 * 1024 * 1024 }], [{ name: 'notes.txt', size: 3000 }]] },
    });
    await openCompose(t);
    await toField(t).fill('a@example.org');
    const size = 5 * 1024 * 1024;
    await body(t).evaluate((el, n) => {
      const area = el as HTMLTextAreaElement;
      area.value = '长'.repeat(n / 4) + 'x'.repeat(n - n / 4);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }, size);
    // The user goes on writing at its end; laying out 5 MB of text takes a
    // busy machine a while.
    await body(t).focus({ timeout: 180_000 });
    await t.page.keyboard.press('Control+End');
    await t.page.keyboard.type('。完');
    assert.equal(await body(t).evaluate((el) => (el as HTMLTextAreaElement).value.slice(-4)), 'xx。完');

    await form(t).getByRole('button', { name: /添加附件/ }).click();
    const alert = form(t).getByRole('alert');
    await alert.waitFor();
    assert.equal(await alert.textContent(), '未能添加附件：附件 backup.zip 超过 25MB 上限，请分段压缩后添加');
    assert.equal(await form(t).locator('.compose-att').count(), 0);
    await form(t).getByRole('button', { name: /添加附件/ }).click();
    await form(t).locator('.compose-att', { hasText: 'notes.txt' }).waitFor();
    assert.equal(await alert.count(), 0);

    await sendNow(t).click({ timeout: 180_000 });
    const { compose, attachments } = await sent(t);
    assert.equal(compose.bodyText.length, size + 2);
    assert.ok(compose.bodyText.startsWith('长长') && compose.bodyText.endsWith('xx。完'));
    assert.deepEqual(
      (attachments as { filename: string; dataB64: string }[]).map((a) => [a.filename, a.dataB64.length]),
      [['notes.txt', 4000]],
    );
    await form(t).waitFor({ state: 'detached' });
    await t.close();
  });
});

describe('compose screenshots', () => {
  for (const lang of ['zh', 'zh-TW', 'en'] as const)
    for (const theme of ['light', 'dark'] as const)
      it(`${lang} ${theme}`, async () => {
        const t = await openMain({
          storage: { 'orvan.lang': lang, 'orvan.theme': theme, 'orvan.signature': '林文 · 沃文团队' },
          answers: { get_message: { value: realMessage() } },
          compose: { sendOutcome: 'retrying', attachmentBytes: { '1000/31': 'QUJDRA==', '1000/32': 'eCx5' } },
        });
        await t.emit('reader-win-compose', { mode: 'reply', mid: 1000 });
        await t.page.locator('.compose-form').waitFor();
        await t.page.locator('.compose-form button', { hasText: 'Cc/Bcc' }).click();
        await t.page.locator('.compose-form input[type="checkbox"]').first().check();
        await t.page.locator('.compose-form .btn-primary').click();
        await t.page.locator('.compose-receipt').waitFor();
        await t.page.locator('#compose-to').fill('Bob <bob@>, 王芳 <wang.fang@example.com>');
        await t.page.locator('.compose-form .btn-primary').click();
        await t.page.locator('.compose-problem').waitFor();
        await t.screenshot(`compose-${lang}-${theme}`);
        assert.deepEqual(t.pageErrors, []);
        await t.close();
      });
});

