// The data the bridge fake answers with by default, shaped as the back end's
// commands send them: two accounts; the first with 20,000 threads in its
// inbox (Chinese, English and very long subjects, a 200-message
// conversation, HTML newsletters with remote images, tracking pixels and
// links, a message with 30 attachments), a trash with threads of its own and
// threads marked deleted elsewhere, and a folder tree with names in
// modified UTF-7.

import type {
  AccountDto,
  AppInfoDto,
  AttachmentDto,
  FolderDto,
  MessageDto,
  MessageLinkDto,
  MessageViewDto,
  ThreadSummaryDto,
} from '../../src/lib/types';

export const ACCOUNTS: AccountDto[] = [
  {
    id: 1,
    email: 'lin.wen@example.com',
    displayName: '林文',
    color: '#2563eb',
    provider: 'custom',
    authType: 'password',
    isEnabled: true,
  },
  {
    id: 2,
    email: 'ops@example.org',
    displayName: null,
    color: '#16a34a',
    provider: 'custom',
    authType: 'app_password',
    isEnabled: true,
  },
];

export const APP_INFO: AppInfoDto = {
  dataDir: '/home/user/.local/share/Orvan',
  portable: false,
  dataMode: 'fallback',
  migratedFrom: null,
  dataNote: null,
  keystoreKind: 'windows-dpapi',
  apiVersion: 'orvan-core 0.6.0 (schema v1)',
  schemaVersion: 1,
};

export function folder(
  id: number,
  accountId: number,
  remoteName: string,
  specialUse: string | null,
  extra: Partial<FolderDto> = {},
): FolderDto {
  return {
    id,
    accountId,
    remoteName,
    displayName: remoteName,
    specialUse,
    uidvalidity: 1700000000,
    lastUid: 120,
    isSynced: true,
    parentId: null,
    isProtected: specialUse !== null,
    ...extra,
  };
}

export const INBOX = 11;
export const TRASH = 14;

export const FOLDERS: Record<number, FolderDto[]> = {
  1: [
    folder(INBOX, 1, 'INBOX', 'inbox', { displayName: '收件箱' }),
    folder(12, 1, 'Sent', 'sent'),
    folder(13, 1, 'Drafts', 'drafts'),
    folder(TRASH, 1, 'Trash', 'trash'),
    folder(15, 1, 'Junk', 'junk'),
    folder(16, 1, 'Archive', 'archive'),
    // "项目" and "项目/2024" as an IMAP server names them.
    folder(17, 1, '&mHl27g-', null, { displayName: '项目' }),
    folder(18, 1, '&mHl27g-/2024', null, { displayName: '2024', parentId: 17 }),
    folder(19, 1, 'Newsletters', null, { isSynced: false }),
  ],
  2: [folder(21, 2, 'INBOX', 'inbox'), folder(22, 2, 'Sent', 'sent')],
};

export const UNREAD: Record<number, { folderId: number; unread: number }[]> = {
  1: [
    { folderId: INBOX, unread: 150 },
    { folderId: 17, unread: 1 },
    { folderId: 19, unread: 12 },
  ],
  2: [{ folderId: 21, unread: 0 }],
};

// Times follow the clock, so that the list shows the texts a user sees.
export const NOW = Math.floor(Date.now() / 60_000) * 60_000 - 5 * 60_000;
export const INBOX_THREADS = 20_000;

const SUBJECTS = [
  '季度报告草稿，请在周五前审阅',
  'Re: 服务器迁移计划',
  'Weekly sync notes — platform team',
  '发票 #2025-0612（含电子发票附件）',
  '欢迎加入 Orvan 测试组',
  'Your build #4821 passed',
  '会议室预订确认：3 号楼 12 层',
  'Re: Re: 旅行安排',
  '【通知】系统维护窗口调整为周六凌晨 2:00 – 4:00',
  'Invitation: design review of the offline search index',
  '附件下载失败的问题跟进',
  '年度体检报告已出，请登录查看',
];
const SENDERS = [
  '王芳 <wang.fang@example.com>',
  'Build Bot <ci@example.net>',
  '"李雷 (研发中心)" <li.lei@corp.example.cn>',
  'noreply@calendar.example.com',
  'Ana María Ortega-Fernández <ana.ortega@correo.example.es>',
  '张伟 <zhang.wei@example.com>',
];
const SNIPPETS = [
  '这是邮件的摘要内容，用于列表中的预览显示……附件下载地址见正文。',
  'Hi team, attached are the notes from this week. Action items are at the bottom.',
  '您好，附件是本季度的报告草稿，请在周五前给出修改意见。',
  'The nightly build finished in 14m 32s with 2,418 tests passing.',
];

export const LONG_SUBJECT =
  '关于 2025 年度第三季度跨部门协作流程优化、预算调整、人员招聘计划以及新办公楼搬迁时间表的综合说明（请各部门负责人务必在本周五下班前完成审阅并回复意见，逾期将视为无异议） — Cross-team process, budget and relocation summary for Q3 2025 (please review by Friday EOD)';

// The special threads at the top of the inbox.
export const NEWSLETTER_THREAD = 0;
export const BIG_THREAD = 1;
export const ATTACHMENTS_THREAD = 2;
export const LONG_SUBJECT_THREAD = 3;

export const threadIdOf = (index: number) => 100_000 + index;
export const messageIdOf = (index: number) => 1_000_000 + index;

function inboxThread(i: number): ThreadSummaryDto {
  const unread = i % 7 === 0 || i < 3;
  let subject: string | null = SUBJECTS[i % SUBJECTS.length]!;
  if (i === NEWSLETTER_THREAD) subject = '本周精选：10 款提升效率的桌面工具（第 87 期）';
  if (i === BIG_THREAD) subject = 'Re: 服务器迁移计划（200 封往来）';
  if (i === ATTACHMENTS_THREAD) subject = '项目资料汇总（30 个附件）';
  if (i === LONG_SUBJECT_THREAD) subject = LONG_SUBJECT;
  if (i % 997 === 500) subject = null;
  return {
    threadId: threadIdOf(i),
    accountId: 1,
    lastMessageId: messageIdOf(i),
    subject,
    fromText: i === NEWSLETTER_THREAD ? '效率周刊 <news@mail.shop.example.com>' : SENDERS[i % SENDERS.length]!,
    snippet: SNIPPETS[i % SNIPPETS.length]!,
    lastAt: NOW - i * 37 * 60_000,
    unreadCount: unread ? 1 + (i % 3) : 0,
    messageCount: i === BIG_THREAD ? 200 : 1 + (i % 4 === 1 ? 2 : 0),
    isPinned: false,
    isMuted: false,
    flags: (unread ? 0 : 1) | (i % 11 === 4 ? 4 : 0) | (i % 53 === 29 ? 8 : 0),
    hasAttachments: i === ATTACHMENTS_THREAD || i % 5 === 3,
    totalSize: i === ATTACHMENTS_THREAD ? 31_457_280 : 1024 + ((i * 7919) % 400_000),
  };
}

let inboxCache: ThreadSummaryDto[] | null = null;
export function inboxThreads(): ThreadSummaryDto[] {
  inboxCache ??= Array.from({ length: INBOX_THREADS }, (_, i) => inboxThread(i));
  return inboxCache;
}

// The trash folder's own threads: 30, spread among the inbox's times.
let trashCache: ThreadSummaryDto[] | null = null;
export function trashThreads(): ThreadSummaryDto[] {
  trashCache ??= Array.from({ length: 30 }, (_, i) => ({
    ...inboxThread(i + 40),
    threadId: 900_000 + i,
    lastMessageId: 9_000_000 + i,
    subject: `已删除：${SUBJECTS[i % SUBJECTS.length]!}`,
    lastAt: NOW - (i * 3 + 1) * 3_600_000,
    flags: 1 | 8,
  }));
  return trashCache;
}

// The lists as list_threads pages through them.
export function threadList(accountId: number, folderId: number | null): ThreadSummaryDto[] {
  if (accountId !== 1) return [];
  if (folderId === INBOX) return inboxThreads();
  if (folderId === TRASH) return trashThreads();
  if (folderId === null) return [...inboxThreads(), ...trashThreads()].sort((a, b) => b.lastAt - a.lastAt);
  return [];
}

// Full-text search over the account: every term in the subject or snippet.
export function searchList(query: string, accountId: number): ThreadSummaryDto[] {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  return threadList(accountId, null).filter((t) => {
    const text = `${t.subject ?? ''} ${t.snippet}`.toLowerCase();
    return terms.every((term) => text.includes(term));
  });
}

// A newsletter as the sanitiser leaves it: remote images held back in
// data-jurl, links as plain anchors, inline styles kept. Two of the images
// are tracking pixels. `bytes` pads it with articles up to that size.
export function newsletterHtml(bytes = 0): string {
  const head =
    '<div style="max-width:640px;margin:0 auto;font-family:sans-serif">' +
    '<img data-jurl="https://img.shop.example.com/banner.png" alt="本周精选" width="640">' +
    '<h1 style="color:#0b5394">本周精选：10 款提升效率的桌面工具</h1>' +
    '<p>你好，这是第 87 期效率周刊。<a href="https://shop.example.com/issue/87" rel="noopener noreferrer nofollow">在浏览器中查看</a></p>' +
    '<img data-jurl="https://t.shop.example.com/open?id=87" width="1" height="1" alt="">' +
    '<img data-jurl="https://pixel.tracker.example.net/p.gif" style="width:0px;height:0px" alt="">' +
    '<img data-jurl="https://img.shop.example.com/spacer.png" width="10" alt="">';
  const article = (n: number) =>
    `<h2 style="font-size:18px">第 ${n} 款：离线优先的笔记工具</h2>` +
    `<p style="line-height:1.6">全文检索、端到端加密与多设备同步，一次购买永久使用。Offline-first notes with full-text search and end-to-end encryption. <a href="https://shop.example.com/item/${n}" rel="noopener noreferrer nofollow">了解更多</a></p>` +
    `<img data-jurl="https://img.shop.example.com/item/${n}.jpg" alt="商品图 ${n}" width="300">`;
  let body = head;
  for (let n = 1; n <= 10 || body.length < bytes; n++) body += article(n);
  return `${body}<p style="color:#888;font-size:12px">不想再收到？<a href="https://shop.example.com/unsubscribe" rel="noopener noreferrer nofollow">退订</a></p></div>`;
}

function attachmentsFor(index: number): AttachmentDto[] {
  if (index === ATTACHMENTS_THREAD)
    return Array.from({ length: 30 }, (_, k) => ({
      id: 50_000 + k,
      filename:
        k === 7
          ? ''
          : k % 3 === 0
            ? `项目资料-第${k + 1}部分.pdf`
            : k % 3 === 1
              ? `scan_${String(k + 1).padStart(3, '0')}.jpg`
              : `预算表 ${k + 1}.xlsx`,
      mimeType: k % 3 === 0 ? 'application/pdf' : k % 3 === 1 ? 'image/jpeg' : 'application/vnd.ms-excel',
      size: 1_048_576 + k * 1000,
      contentId: null,
      isInline: false,
    }));
  if (index % 5 === 3)
    return [{ id: 60_000 + index, filename: '电子发票.pdf', mimeType: 'application/pdf', size: 84_213, contentId: null, isInline: false }];
  return [];
}

const escapeHtml = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');

// The text page the back end builds for every message.
export function plainPage(bodyText: string): string {
  const paragraphs = bodyText
    .split('\n')
    .map((line) => `<p style="margin:0 0 8px 0;white-space:pre-wrap;">${escapeHtml(line)}</p>`)
    .join('');
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" ' +
    "content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'none'\">" +
    "<style>body{font-family:'Segoe UI','Microsoft YaHei',sans-serif;font-size:14px;margin:12px;line-height:1.6}</style>" +
    `</head><body>${paragraphs}</body></html>`
  );
}

export function recordFor(row: ThreadSummaryDto, folderId: number, extra: Partial<MessageDto> = {}): MessageDto {
  const index = row.lastMessageId - 1_000_000;
  const attachments = attachmentsFor(index);
  const bodyText =
    index === NEWSLETTER_THREAD
      ? '本周精选：10 款提升效率的桌面工具\n\n在浏览器中查看：https://shop.example.com/issue/87'
      : `你好，\n\n${row.snippet}\n\n详情见 https://wiki.example.com/pages/${index}\n\n${senderShort(row.fromText)}`;
  return {
    id: row.lastMessageId,
    accountId: row.accountId,
    folderId,
    uid: index + 1,
    messageIdHeader: `<${row.lastMessageId}@example.com>`,
    subject: row.subject,
    fromText: row.fromText,
    recipients:
      index === BIG_THREAD
        ? 'lin.wen@example.com, 王芳 <wang.fang@example.com>; li.lei@corp.example.cn，ops@example.org；zhang.wei@example.com'
        : 'lin.wen@example.com',
    snippet: row.snippet,
    bodyText,
    flags: row.flags,
    hasAttachments: row.hasAttachments,
    fetchState: 'full',
    sentAt: row.lastAt - 30_000,
    receivedAt: row.lastAt,
    orphaned: false,
    safeHtml: index === NEWSLETTER_THREAD ? newsletterHtml() : null,
    riskFlags: 0,
    isEncrypted: false,
    pgpSignatureState: index === BIG_THREAD ? 'verified' : null,
    pgpLocked: false,
    totalSize: row.totalSize,
    attachments,
    ...extra,
  };
}

function senderShort(fromText: string): string {
  return fromText.replace(/\s*<.*$/, '').replace(/"/g, '') || fromText;
}

function linksFor(index: number, record: MessageDto): MessageLinkDto[] {
  if (index === NEWSLETTER_THREAD)
    return [
      { url: 'https://shop.example.com/issue/87', text: '在浏览器中查看', risky: false },
      { url: 'https://shop.example.com/item/1', text: '了解更多', risky: false },
      { url: 'https://shop.example.com/unsubscribe', text: '退订', risky: false },
    ];
  const m = /https?:\/\/\S+/.exec(record.bodyText);
  return m ? [{ url: m[0], text: '', risky: false }] : [];
}

export function messageView(messageId: number): MessageViewDto {
  const trash = trashThreads().find((t) => t.lastMessageId === messageId);
  const index = messageId - 1_000_000;
  const row = trash ?? inboxThreads()[index] ?? inboxThreads()[4]!;
  const record = recordFor(row, trash ? TRASH : INBOX);
  return {
    record,
    plainHtml: plainPage(record.bodyText),
    safeHtml: record.safeHtml,
    links: linksFor(index, record),
  };
}

// A thread's messages, newest first: the latest is the row's own message
// (the one the list names), as the back end keeps it.
export function threadMessages(threadId: number): MessageDto[] {
  const trash = trashThreads().find((t) => t.threadId === threadId);
  if (trash) return [recordFor(trash, TRASH)];
  const index = threadId - 100_000;
  const row = inboxThreads()[index];
  if (!row) return [];
  const count = row.messageCount;
  return Array.from({ length: count }, (_, k) =>
    recordFor(row, INBOX, {
      id: k === 0 ? row.lastMessageId : row.lastMessageId * 1000 + k,
      receivedAt: row.lastAt - k * 3_600_000,
      fromText: SENDERS[k % SENDERS.length]!,
      subject: k === count - 1 ? '服务器迁移计划' : row.subject,
    }),
  );
}
