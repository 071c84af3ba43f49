// The values exchanged with the back end, as its commands and events send
// them. Pages read only the fields they need; the shapes are complete so that
// the type checker catches a misspelt field.

export type Id = number;
export type UnixMs = number;

export interface AccountDto {
  id: Id;
  email: string;
  displayName: string | null;
  color: string | null;
  provider: string;
  authType: string;
  isEnabled: boolean;
}

export interface AccountConfigDto {
  provider: string;
  authType: string;
  email: string;
  displayName: string | null;
  color: string | null;
  imapHost: string | null;
  imapPort: number | null;
  imapSecurity: string | null;
  smtpHost: string | null;
  smtpPort: number | null;
  smtpSecurity: string | null;
  syncWindowDays: number;
}

export interface ConnTestInput {
  email: string;
  authType: string;
  imapHost: string;
  // A port field that holds no number goes out as null; the back end refuses it.
  imapPort: number | null;
  smtpHost: string;
  smtpPort: number | null;
  security: string;
  secret: string;
}

export interface ConnTestResultDto {
  imapOk: boolean;
  smtpOk: boolean;
  imapDetail: string;
  smtpDetail: string;
}

export interface DeleteAccountResultDto {
  mode: string;
  blobFilesRemoved: number;
}

export interface AppInfoDto {
  dataDir: string;
  portable: boolean;
  dataMode: 'explicit' | 'portable' | 'fallback';
  migratedFrom: string | null;
  dataNote: string | null;
  keystoreKind: KeystoreKind;
  apiVersion: string;
  schemaVersion: number;
}

export type KeystoreKind = 'windows-dpapi' | 'portable-master-password' | 'ephemeral';

export type SpecialUse = 'inbox' | 'sent' | 'drafts' | 'trash' | 'junk' | 'archive';

export interface FolderDto {
  id: Id;
  accountId: Id;
  remoteName: string;
  displayName: string;
  specialUse: string | null;
  uidvalidity: number;
  lastUid: number;
  isSynced: boolean;
  parentId: Id | null;
  isProtected: boolean;
}

export interface FolderUnreadDto {
  folderId: Id;
  unread: number;
}

export interface FolderStatsDto {
  accountId: Id;
  totalMessages: number;
  totalBytes: number;
  folders: { folderId: Id; name: string; messages: number; bytes: number }[];
}

export interface ThreadSummaryDto {
  threadId: Id;
  accountId: Id;
  lastMessageId: Id;
  subject: string | null;
  fromText: string;
  snippet: string;
  lastAt: UnixMs;
  unreadCount: number;
  messageCount: number;
  isPinned: boolean;
  isMuted: boolean;
  flags: number;
  hasAttachments: boolean;
  totalSize: number;
}

export interface AttachmentDto {
  id: Id;
  filename: string;
  mimeType: string;
  size: number;
  contentId: string | null;
  isInline: boolean;
}

export type PgpSignatureState = 'verified' | 'invalid' | 'unverified' | 'unsigned';

export interface MessageDto {
  id: Id;
  accountId: Id;
  folderId: Id;
  uid: number;
  messageIdHeader: string;
  subject: string | null;
  fromText: string;
  recipients: string;
  snippet: string;
  bodyText: string;
  flags: number;
  hasAttachments: boolean;
  fetchState: 'headeronly' | 'full';
  sentAt: UnixMs | null;
  receivedAt: UnixMs;
  orphaned: boolean;
  safeHtml: string | null;
  riskFlags: number;
  isEncrypted: boolean;
  pgpSignatureState: PgpSignatureState | null;
  pgpLocked: boolean;
  totalSize: number;
  attachments: AttachmentDto[];
}

export interface MessageLinkDto {
  url: string;
  text: string;
  risky: boolean;
}

export interface MessageViewDto {
  record: MessageDto;
  plainHtml: string;
  safeHtml: string | null;
  links: MessageLinkDto[];
}

export interface ImportEmlFileDto {
  name: string;
  rawB64: string;
}

export interface ImportResultDto {
  imported: number;
  failed: string[];
}

export interface RemoteImageDto {
  hash: string;
  size: number;
}

export interface DownloadResultDto {
  savedPath: string;
  size: number;
  sha256: string;
}

export interface ComposeDto {
  accountId: Id;
  identityId: Id | null;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string | null;
  bodyText: string;
  // Only on a scheduled send.
  scheduledAt?: UnixMs;
  encrypt: boolean;
  // Only on a reply: the id of the message it answers.
  inReplyTo?: Id;
}

export interface AttachmentIn {
  filename: string;
  mimeType: string;
  dataB64: string;
}

export type OutboxState = 'queued' | 'sending' | 'sent' | 'failed' | 'retrying';

export interface SendResultDto {
  outboxId: Id;
  state: OutboxState;
  messageRowId: Id;
  detail: string;
}

export interface OutboxItemDto {
  id: Id;
  accountId: Id;
  state: OutboxState;
  attempts: number;
  lastError: string | null;
  nextRetryAt: UnixMs | null;
  scheduledAt: UnixMs | null;
  sentMessageId: Id | null;
  recipients: string[];
}

export interface RuleCondition {
  field: string;
  op: string;
  value: string | null;
}

export interface RuleAction {
  kind: string;
  param: string | null;
}

export interface RuleInputDto {
  accountId: Id | null;
  name: string;
  priority: number;
  trigger: string;
  conditions: RuleCondition[];
  actions: RuleAction[];
  stopProcessing: boolean;
}

export interface RuleDto extends RuleInputDto {
  id: Id;
  enabled: boolean;
}

export interface PgpKeyDto {
  id: Id;
  email: string;
  keyArmored: string;
  fingerprint: string;
  source: string;
  createdAt: UnixMs;
  updatedAt: UnixMs;
  // How the key came: "generated" here, else its source.
  origin?: string;
}

export interface PgpKeyPairDto {
  email: string;
  publicArmored: string;
  secretArmored: string;
  fingerprint: string;
}

export interface PgpImportResultDto {
  email: string;
  fingerprint: string;
  source: string;
  replaced: boolean;
}

export interface SyncReportDto {
  pulledNew: number;
  flagsUpdated: number;
  orphaned: number;
}

export interface UpdateInfoDto {
  version: string;
  notes: string;
  url: string;
  forced: boolean;
  minVersion: string;
}

// Event payloads.

export type SyncEventKind =
  | 'Started'
  | 'FolderSynced'
  | 'MessageFetched'
  | 'Completed'
  | 'Failed'
  | 'Cancelled'
  | 'OpsReplayed';

export interface SyncEventPayload {
  accountId: Id;
  kind: SyncEventKind;
  folder: string | null;
  detail: string;
}

export type SyncAllState = 'running' | 'done' | 'failed' | 'all_done';

export interface SyncAllStatePayload {
  accountId: Id;
  email: string;
  index: number;
  total: number;
  state: SyncAllState;
  pulledNew: number;
  detail: string;
}

export interface UpdateProgressPayload {
  phase: string;
  percent: number | null;
  message: string;
}

export interface UpdateResultPayload {
  ok: boolean;
  phase: string;
  message: string;
  manualFallback: boolean;
}
