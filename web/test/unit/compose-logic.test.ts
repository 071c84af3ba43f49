// The compose form's rules without a browser: the address-list reader on the
// table of recipient texts, the seeds of reply, reply to all and forward
// from a stored message, the signature, attachment types and sizes, and the
// schedule field's time.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { decodeEncodedWords, formatMailbox, isBareAddress, parseAddressList } from '../../src/lib/addresses';
import {
  decodedSize,
  forwardSeed,
  initialBody,
  localDateTimeText,
  mimeTypeOf,
  parseLocalDateTime,
  quoteBody,
  readRecipients,
  replyAllSeed,
  replySeed,
} from '../../src/lib/compose';
import type { MessageDto } from '../../src/lib/types';
import { RECIPIENT_CASES } from '../cases/recipients';

describe('address lists', () => {
  it('read every text of the table as the back end must receive it', () => {
    for (const c of RECIPIENT_CASES) {
      const r = readRecipients(c.text, '', '');
      assert.deepEqual(r.bad, c.bad ?? [], `${c.name}: bad`);
      if (c.to) assert.deepEqual(r.to, c.to, `${c.name}: to`);
    }
  });

  it('keep display names, quoting them again where they hold a separator', () => {
    const names = (text: string) => parseAddressList(text).mailboxes.map((m) => m.name);
    assert.deepEqual(names('Li, Wei <li@example.cn>'), ['Li, Wei']);
    assert.deepEqual(names('"Li, Wei" <li@example.cn>'), ['Li, Wei']);
    assert.deepEqual(names('=?UTF-8?B?546L6Iqz?= <w@example.com>'), ['王芳']);
    assert.deepEqual(names('a@example.org (Alice)'), ['Alice']);
    assert.equal(formatMailbox({ address: 'li@example.cn', name: 'Li, Wei' }), '"Li, Wei" <li@example.cn>');
    assert.equal(formatMailbox({ address: 'w@example.com', name: '王芳' }), '王芳 <w@example.com>');
    assert.equal(formatMailbox({ address: 'w@example.com', name: '' }), 'w@example.com');
    // What the form shows reads back to the same mailbox.
    const again = parseAddressList(formatMailbox({ address: 'q@example.com', name: 'A "B" C; D' })).mailboxes;
    assert.deepEqual(again, [{ address: 'q@example.com', name: 'A "B" C; D' }]);
  });

  it('decode encoded words of several charsets and leave broken ones', () => {
    assert.equal(decodeEncodedWords('=?UTF-8?Q?caf=C3=A9?= =?UTF-8?Q?_bar?='), 'café bar');
    assert.equal(decodeEncodedWords('=?GB2312?B?1tDOxA==?='), '中文');
    assert.equal(decodeEncodedWords('=?UTF-8?B?***?='), '=?UTF-8?B?***?=');
    assert.equal(decodeEncodedWords('plain'), 'plain');
  });

  it('check a bare address as the back end does', () => {
    const good = ['a@b.c', '"a b"@example.org', 'x@[::1]', '用户@例子.中国', `${'l'.repeat(64)}@example.org`];
    const bad = ['', 'a', '@b.c', 'a@', 'a b@c.d', '.a@b.c', 'a.@b.c', 'a@b..c', `${'l'.repeat(65)}@example.org`, `a@${'d'.repeat(64)}.org`, `a@${'d.'.repeat(130)}org`, 'a@\ud800.org'];
    for (const a of good) assert.ok(isBareAddress(a), a);
    for (const a of bad) assert.ok(!isBareAddress(a), a);
  });

  it('read 10,000 pasted addresses in one go, repeats across fields kept once', () => {
    const many = Array.from({ length: 10_000 }, (_, i) => `用户${i} <user${i}@example.org>`).join(', ');
    const r = readRecipients(many, 'user1@example.org, new@example.org', 'USER2@example.org');
    assert.equal(r.to.length, 10_000);
    assert.deepEqual(r.cc, ['new@example.org']);
    assert.deepEqual(r.bcc, []);
    assert.equal(r.count, 10_001);
  });
});

function record(over: Partial<MessageDto> = {}): MessageDto {
  return {
    id: 42,
    accountId: 1,
    folderId: 11,
    uid: 7,
    messageIdHeader: '<42@example.com>',
    subject: '季度报告',
    fromText: '王芳 <wang.fang@example.com>',
    recipients: 'Lin Wen <LIN.WEN@example.com>, Li, Wei <li.wei@example.cn>, wang.fang@example.com, ops@example.org',
    snippet: '',
    bodyText: '你好，\r\n附件是报告。\n王芳',
    flags: 1,
    hasAttachments: true,
    fetchState: 'full',
    sentAt: 0,
    receivedAt: 0,
    orphaned: false,
    safeHtml: null,
    riskFlags: 0,
    isEncrypted: false,
    pgpSignatureState: null,
    pgpLocked: false,
    totalSize: 100,
    attachments: [{ id: 9, filename: 'report.pdf', mimeType: 'application/pdf', size: 1000, contentId: null, isInline: false }],
    ...over,
  };
}

describe('seeds', () => {
  it('quote the original line by line under the quote header', () => {
    assert.equal(quoteBody('a\nb'), '\n\n---- 引用原文 ----\n> a\n> b');
    assert.equal(replySeed(record()).quote, '\n\n---- 引用原文 ----\n> 你好，\n> 附件是报告。\n> 王芳');
  });

  it('reply to the sender with one "Re:" and carry the source attachments', () => {
    const seed = replySeed(record());
    assert.deepEqual(seed.to, ['王芳 <wang.fang@example.com>']);
    assert.equal(seed.subject, 'Re: 季度报告');
    assert.equal(seed.mode, 'reply');
    assert.equal(seed.sourceMessageId, 42);
    assert.equal(seed.inReplyTo, 42);
    assert.deepEqual(seed.sourceAttachments?.map((a) => a.id), [9]);
    assert.equal(replySeed(record({ subject: null })).subject, 'Re:');
    assert.equal(replySeed(record({ subject: '  ' })).subject, 'Re:');
    assert.equal(replySeed(record({ subject: 'RE: 旅行安排' })).subject, 'RE: 旅行安排');
  });

  it('reply to all without the own addresses, in any case, and without repeats', () => {
    const seed = replyAllSeed(record(), ['lin.wen@example.com', 'ops@example.org']);
    assert.deepEqual(seed.to, ['王芳 <wang.fang@example.com>', '"Li, Wei" <li.wei@example.cn>']);
    assert.equal(seed.mode, 'replyAll');
    assert.equal(seed.inReplyTo, 42);
    assert.equal(seed.subject, 'Re: 季度报告');
  });

  it('forward to nobody with one "Fw:"', () => {
    const seed = forwardSeed(record());
    assert.deepEqual(seed.to, []);
    assert.equal(seed.subject, 'Fw: 季度报告');
    assert.equal(forwardSeed(record({ subject: '' })).subject, 'Fw:');
    assert.equal(forwardSeed(record({ subject: 'Fwd: x' })).subject, 'Fwd: x');
    assert.equal(seed.mode, 'forward');
    // A forward starts a conversation of its own.
    assert.equal(seed.inReplyTo, undefined);
  });

  it('put the signature between the text and the quote', () => {
    const seed = replySeed(record({ bodyText: 'x' }));
    assert.equal(initialBody(null, ''), '');
    assert.equal(initialBody(seed, ''), `${seed.quote}\n`);
    assert.equal(initialBody(null, '林文\n沃文团队\n\n'), '\n\n-- \n林文\n沃文团队');
    assert.equal(initialBody(seed, '林文'), `\n\n-- \n林文${seed.quote}\n`);
    assert.equal(initialBody(null, '   '), '');
  });
});

describe('attachments and the schedule', () => {
  it('type a file by its extension', () => {
    const cases: [string, string][] = [
      ['report.PDF', 'application/pdf'],
      ['a.tar.gz', 'application/gzip'],
      ['x.7z', 'application/x-7z-compressed'],
      ['plan.docx', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document'],
      ['mail.eml', 'message/rfc822'],
      ['README', 'application/octet-stream'],
      ['archive.', 'application/octet-stream'],
      ['x.constructor', 'application/octet-stream'],
    ];
    for (const [name, type] of cases) assert.equal(mimeTypeOf(name), type, name);
  });

  it('size a base64 text', () => {
    assert.equal(decodedSize('QUJDRA=='), 4);
    assert.equal(decodedSize(''), 0);
    assert.equal(decodedSize('QQ'), 0);
  });

  it('read and write the local date-time of the schedule field', () => {
    const ms = new Date(2026, 11, 15, 9, 5, 42).getTime();
    assert.equal(localDateTimeText(ms), '2026-12-15T09:05');
    assert.equal(parseLocalDateTime('2026-12-15T09:05'), new Date(2026, 11, 15, 9, 5).getTime());
    for (const bad of ['', '2026-02-30T10:00', '2026-12-15 09:05', 'tomorrow', '2026-13-01T00:00'])
      assert.ok(Number.isNaN(parseLocalDateTime(bad)), bad);
  });
});
