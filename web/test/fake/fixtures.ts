// The data the bridge fake answers with by default: two accounts with their
// folders, a page of threads and one message, shaped as the back end's
// commands send them.

import type {
  AccountDto,
  AppInfoDto,
  FolderDto,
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

function folder(id: number, accountId: number, name: string, specialUse: string | null): FolderDto {
  return {
    id,
    accountId,
    remoteName: name,
    displayName: name,
    specialUse,
    uidvalidity: 1700000000,
    lastUid: 120,
    isSynced: true,
    parentId: null,
    isProtected: specialUse !== null,
  };
}

export const FOLDERS: Record<number, FolderDto[]> = {
  1: [
    folder(11, 1, 'INBOX', 'inbox'),
    folder(12, 1, 'Sent', 'sent'),
    folder(13, 1, 'Drafts', 'drafts'),
    folder(14, 1, 'Trash', 'trash'),
    folder(15, 1, 'Junk', 'junk'),
    folder(16, 1, 'Archive', 'archive'),
    folder(17, 1, '项目', null),
  ],
  2: [folder(21, 2, 'INBOX', 'inbox'), folder(22, 2, 'Sent', 'sent')],
};

export const UNREAD: Record<number, { folderId: number; unread: number }[]> = {
  1: [
    { folderId: 11, unread: 3 },
    { folderId: 17, unread: 1 },
  ],
  2: [{ folderId: 21, unread: 0 }],
};

const NOW = Date.UTC(2025, 5, 3, 9, 30);
const SUBJECTS = [
  '季度报告草稿，请在周五前审阅',
  'Re: 服务器迁移计划',
  'Weekly sync notes',
  '发票 #2025-0612',
  '欢迎加入 Orvan 测试组',
  'Your build passed',
  '会议室预订确认',
  'Re: Re: 旅行安排',
];

export const THREADS: ThreadSummaryDto[] = SUBJECTS.map((subject, i) => ({
  threadId: 100 + i,
  accountId: 1,
  lastMessageId: 1000 + i,
  subject,
  fromText: i % 2 === 0 ? '王芳 <wang.fang@example.com>' : 'Build Bot <ci@example.net>',
  snippet: '这是邮件的摘要内容，用于列表中的预览显示……',
  lastAt: NOW - i * 3_600_000 * 7,
  unreadCount: i < 3 ? 1 : 0,
  messageCount: 1 + (i % 3),
  isPinned: false,
  isMuted: false,
  flags: i < 3 ? 0 : 1,
  hasAttachments: i % 3 === 0,
  totalSize: 2048 * (i + 1) * 7,
}));

export function messageView(messageId: number): MessageViewDto {
  const thread = THREADS.find((t) => t.lastMessageId === messageId) ?? THREADS[0]!;
  return {
    record: {
      id: messageId,
      accountId: 1,
      folderId: 11,
      uid: messageId - 900,
      messageIdHeader: `<${messageId}@example.com>`,
      subject: thread.subject,
      fromText: thread.fromText,
      recipients: 'lin.wen@example.com',
      snippet: thread.snippet,
      bodyText: '你好，\n\n附件是本季度的报告草稿。\n\n王芳',
      flags: thread.flags,
      hasAttachments: thread.hasAttachments,
      fetchState: 'full',
      sentAt: thread.lastAt,
      receivedAt: thread.lastAt,
      orphaned: false,
      safeHtml: null,
      riskFlags: 0,
      isEncrypted: false,
      pgpSignatureState: null,
      pgpLocked: false,
      totalSize: thread.totalSize,
      attachments: [],
    },
    plainHtml: '<!doctype html><html><head><meta charset="utf-8"></head><body><pre>你好，\n\n附件是本季度的报告草稿。</pre></body></html>',
    safeHtml: null,
    links: [],
  };
}
