// The command client: one method per command of the back end, named after the
// command in camel case, with the argument keys exactly as the command reads
// them. Each method hands back the bridge's promise unchanged: no retry, no
// time-out, no caching. The answers are typed as the commands send them; the
// client does not check them, so a caller that must survive a wrong shape
// checks what it reads.

import { invoke } from './bridge';
import type * as T from './types';

// The call as the bridge makes it; the answer's type is the command's promise.
function call<R>(cmd: string, args?: Record<string, unknown>): Promise<R> {
  return invoke(cmd, args) as Promise<R>;
}

export const api = {
  // Core state, accounts, unlocking and proxy.
  addAccount: (cfg: T.AccountConfigDto, secret: string) => call<T.Id>('add_account', { cfg, secret }),
  listAccounts: () => call<T.AccountDto[]>('list_accounts'),
  deleteAccount: (accountId: T.Id, purge: boolean) =>
    call<T.DeleteAccountResultDto>('delete_account', { accountId, purge }),
  testConnection: (input: T.ConnTestInput) => call<T.ConnTestResultDto>('test_connection', { input }),
  updateAccountSecret: (accountId: T.Id, newSecret: string) =>
    call<null>('update_account_secret', { accountId, newSecret }),
  unlockApp: (password: string, remember: boolean) => call<null>('unlock_app', { password, remember }),
  helloUnlock: () => call<null>('hello_unlock'),
  helloProbe: () => call<boolean>('hello_probe'),
  masterPasswordSet: (newPassword: string) => call<null>('master_password_set', { newPassword }),
  masterPasswordChange: (oldPassword: string, newPassword: string) =>
    call<null>('master_password_change', { oldPassword, newPassword }),
  masterPasswordRemove: (password: string) => call<null>('master_password_remove', { password }),
  masterPasswordMode: () => call<T.KeystoreKind>('master_password_mode'),
  // The three proxy answers are JSON texts, parsed by the caller.
  proxyConfigGet: () => call<string>('proxy_config_get'),
  proxyConfigSet: (
    mode: string,
    kind: string,
    host: string,
    port: number,
    username: string | null,
    password: string | null,
  ) => call<unknown>('proxy_config_set', { mode, kind, host, port, username, password }),
  proxyStatus: () => call<string>('proxy_status'),
  proxyConfigTest: () => call<string>('proxy_config_test'),

  // Folders.
  listFolders: (accountId: T.Id) => call<T.FolderDto[]>('list_folders', { accountId }),
  // A JSON text of an array of {folderId, unread}; the caller parses it.
  folderUnreadCounts: (accountId: T.Id) => call<string>('folder_unread_counts', { accountId }),
  folderStats: (accountId: T.Id) => call<T.FolderStatsDto>('folder_stats', { accountId }),
  // The display name goes only with a role; clearing the role sends none.
  setFolderMapping: (folderId: T.Id, specialUse: string | null, displayName?: string) =>
    call<unknown>('set_folder_mapping', {
      folderId,
      specialUse,
      displayName: specialUse === null ? undefined : displayName,
    }),
  markFolderRead: (folderId: T.Id) => call<unknown>('mark_folder_read', { folderId }),
  markFolderUnread: (folderId: T.Id) => call<unknown>('mark_folder_unread', { folderId }),
  createFolder: (accountId: T.Id, parentFolderId: T.Id | null, displayName: string) =>
    call<unknown>('create_folder', { accountId, parentFolderId, displayName }),
  renameFolder: (folderId: T.Id, displayName: string) =>
    call<unknown>('rename_folder', { folderId, displayName }),
  deleteFolder: (folderId: T.Id) => call<unknown>('delete_folder', { folderId }),

  // Threads and messages.
  // `withDeleted` with the trash folder: its threads and those marked
  // deleted in the other folders, as the trash view lists them.
  listThreads: (accountId: T.Id, folderId: T.Id | null, offset: number, limit: number, withDeleted?: true) =>
    call<T.ThreadSummaryDto[]>('list_threads', { accountId, folderId, offset, limit, withDeleted }),
  listThreadsCount: (accountId: T.Id, folderId: T.Id | null, withDeleted?: true) =>
    call<number>('list_threads_count', { accountId, folderId, withDeleted }),
  searchThreads: (query: string, accountId: T.Id | null, offset: number, limit: number) =>
    call<T.ThreadSummaryDto[]>('search_threads', { query, accountId, offset, limit }),
  searchThreadsCount: (query: string, accountId: T.Id | null) =>
    call<number>('search_threads_count', { query, accountId }),
  listMessages: (folderId: T.Id, offset: number, limit: number) =>
    call<T.MessageDto[]>('list_messages', { folderId, offset, limit }),
  listThreadMessages: (threadId: T.Id, offset: number, limit: number) =>
    call<T.MessageDto[]>('list_thread_messages', { threadId, offset, limit }),
  getMessage: (messageId: T.Id) => call<T.MessageViewDto>('get_message', { messageId }),
  // The whole new flag word.
  setMessageFlags: (messageId: T.Id, flags: number) =>
    call<unknown>('set_message_flags', { messageId, flags }),
  moveMessage: (messageId: T.Id, targetFolderId: T.Id) =>
    call<unknown>('move_message', { messageId, targetFolderId }),
  copyMessage: (messageId: T.Id, targetFolderId: T.Id) =>
    call<unknown>('copy_message', { messageId, targetFolderId }),

  // Attachments, files and images.
  getAttachmentBytes: (messageId: T.Id, attachmentId: T.Id) =>
    call<string>('get_attachment_bytes', { messageId, attachmentId }),
  downloadAttachment: (messageId: T.Id, attachmentId: T.Id, savePath: string) =>
    call<T.DownloadResultDto>('download_attachment', { messageId, attachmentId, savePath }),
  refreshAttachments: (messageId: T.Id) => call<T.AttachmentDto[]>('refresh_attachments', { messageId }),
  // The dialogs answer null or an empty list when the user cancels.
  attachmentSavePath: (filename: string) => call<string | null>('attachment_save_path', { filename }),
  pickDirectory: () => call<string | null>('directory_pick_path'),
  pickAttachmentFiles: () => call<T.ImportEmlFileDto[]>('pick_attachment_files'),
  pickEmlFiles: () => call<T.ImportEmlFileDto[]>('pick_eml_files'),
  importEmls: (accountId: T.Id, files: T.ImportEmlFileDto[]) =>
    call<T.ImportResultDto>('import_emls', { accountId, files }),
  // The account whose message named the image, so that purging the account
  // clears its images from the cache.
  fetchRemoteImage: (url: string, accountId?: T.Id) =>
    call<T.RemoteImageDto>('fetch_remote_image', { url, accountId }),
  resolveUniquePath: (dir: string, filename: string) =>
    call<string>('resolve_unique_path', { dir, filename }),
  writeTextFile: (path: string, content: string) => call<null>('write_text_file', { path, content }),
  readTextFile: (path: string) => call<string>('read_text_file', { path }),

  // Sending, outbox, rules and keys. The attachments key is sent only when
  // there are attachments.
  sendMail: (compose: T.ComposeDto, attachments?: T.AttachmentIn[]) =>
    call<T.SendResultDto>('send_mail', { compose, attachments: nonEmpty(attachments) }),
  scheduleSend: (compose: T.ComposeDto, scheduledAt: T.UnixMs, attachments?: T.AttachmentIn[]) =>
    call<T.SendResultDto>('schedule_send', { compose, scheduledAt, attachments: nonEmpty(attachments) }),
  saveDraft: (compose: T.ComposeDto) => call<unknown>('save_draft', { compose }),
  processOutbox: (accountId: T.Id, maxItems: number) =>
    call<unknown>('process_outbox', { accountId, maxItems }),
  getOutboxItem: (outboxId: T.Id) => call<T.OutboxItemDto>('get_outbox_item', { outboxId }),
  listOutbox: (accountId: T.Id, offset: number, limit: number) =>
    call<T.OutboxItemDto[]>('list_outbox', { accountId, offset, limit }),
  listOutboxCount: (accountId: T.Id) => call<number>('list_outbox_count', { accountId }),
  cancelOutboxItem: (outboxId: T.Id) => call<unknown>('cancel_outbox_item', { outboxId }),
  retryOutboxItem: (outboxId: T.Id) => call<T.SendResultDto>('retry_outbox_item', { outboxId }),
  rulesList: (accountId: T.Id | null) => call<T.RuleDto[]>('rules_list', { accountId }),
  rulesCreate: (input: T.RuleInputDto) => call<T.RuleDto>('rules_create', { input }),
  rulesUpdate: (ruleId: T.Id, input: T.RuleInputDto) => call<T.RuleDto>('rules_update', { ruleId, input }),
  rulesToggle: (ruleId: T.Id, enabled: boolean) => call<unknown>('rules_toggle', { ruleId, enabled }),
  rulesDelete: (ruleId: T.Id) => call<unknown>('rules_delete', { ruleId }),
  pgpListKeys: () => call<T.PgpKeyDto[]>('pgp_list_keys'),
  pgpGenerateKeypair: (email: string, displayName: string, passphrase: string) =>
    call<T.PgpKeyPairDto>('pgp_generate_keypair', { email, displayName, passphrase }),
  pgpImportPublicKey: (email: string, armored: string, source: 'manual' | 'autocrypt') =>
    call<T.PgpImportResultDto>('pgp_import_public_key', { email, armored, source }),
  pgpExportPublicKey: (email: string) => call<T.PgpKeyDto>('pgp_export_public_key', { email }),
  pgpDeleteKey: (email: string) => call<unknown>('pgp_delete_key', { email }),

  // Fetching.
  syncAccount: (accountId: T.Id) => call<T.SyncReportDto>('sync_account', { accountId }),
  // Settles when the whole run has ended; progress comes as events.
  syncAllSequential: (accountIds: T.Id[]) => call<unknown>('sync_all_sequential', { accountIds }),
  cancelSyncCmd: (accountId: T.Id) => call<boolean>('cancel_sync_cmd', { accountId }),
  hideSyncWindow: () => call<null>('hide_sync_window'),

  // Windows, settings, logs and updates.
  appInfo: () => call<T.AppInfoDto>('app_info'),
  // The stored settings as one JSON text, or the text "null".
  uiConfigGet: () => call<string>('ui_config_get'),
  uiConfigSet: (json: string) => call<null>('ui_config_set', { json }),
  mainWindowReady: () => call<null>('main_window_ready'),
  openReaderWindow: (messageId: T.Id, width: number, height: number) =>
    call<null>('open_reader_window', { messageId, width, height }),
  readerEmit: (event: string, payload: unknown) => call<null>('reader_emit', { event, payload }),
  setTrayLanguage: (lang: string) => call<null>('set_tray_language', { lang }),
  splashReady: () => call<null>('splash_ready'),
  bootMarker: (stage: string) => call<null>('boot_marker', { stage }),
  openExternal: (url: string) => call<null>('open_external', { url }),
  writeErrorLog: (message: string) => call<null>('write_error_log', { message }),
  checkUpdate: () => call<T.UpdateInfoDto | null>('check_update'),
  performUpdate: () => call<null>('perform_update'),
} as const;

export type Api = typeof api;

function nonEmpty<V>(list: V[] | undefined): V[] | undefined {
  return list && list.length > 0 ? list : undefined;
}
