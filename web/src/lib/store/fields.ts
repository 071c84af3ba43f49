// Every field of the main page's store, with its default. Views read them
// through subscriptions and change them only through the store's actions.

import type { DictKey, Lang } from '../i18n';
import type { UserError } from '../errors';
import type { Theme } from '../storage';
import type {
  AccountDto,
  AppInfoDto,
  FolderDto,
  Id,
  MessageViewDto,
  OutboxItemDto,
  OutboxState,
  PgpKeyDto,
  RuleDto,
  SyncEventKind,
  SyncEventPayload,
  ThreadSummaryDto,
} from '../types';
import type { ComposeFormState, ComposeSeed } from '../compose';
import { defaultUiSettings, type UiSettings } from './settings';
import type { PendingSecretKey } from './slices/settings';

export type View = 'mail' | 'settings' | 'outbox';

export interface SyncHuman {
  kind: 'idle' | SyncEventKind | string;
  folder: string | null;
  pulled: number;
  detail: string;
  accountId: Id | null;
}

export interface SendReceipt {
  outboxId: Id;
  accountId: Id;
  subject: string;
  state: OutboxState;
  detail: string;
  ts: number;
}

export type { ComposeSeed } from '../compose';

export interface Fields extends UiSettings {
  view: View;
  lang: Lang;
  theme: Theme;
  info: AppInfoDto | null;
  accounts: AccountDto[];
  expandedAccountId: Id | null;
  selectedAccountId: Id | null;
  folders: FolderDto[];
  selectedFolderId: Id | null;
  folderUnread: Record<Id, number>;
  threads: ThreadSummaryDto[];
  threadsLoading: boolean;
  threadPage: number;
  threadsTotal: number;
  searchQuery: string;
  searchActive: boolean;
  selectedThreadId: Id | null;
  message: MessageViewDto | null;
  messageLoading: boolean;
  readSet: Record<Id, true>;
  multiSelectedIds: Id[];
  shiftAnchor: Id | null;
  batchDeleteAsk: boolean;
  moveAsk: boolean;
  junkAsk: boolean;
  unjunkAsk: boolean;
  moveAskMode: 'move' | 'copy';
  junkAskKind: 'junk' | 'unjunk' | null;
  junkAskThreadId: Id | null;
  dropAskTarget: Id | null;
  // The one thread a move, a copy or a drop is for when the user named it
  // (a right-click, a dragged row outside the picked ones); null for the
  // picked threads or the open message.
  moveAskThreadId: Id | null;
  listScrollTop: number;
  rawView: boolean;
  htmlAllowedByMsg: Record<Id, true>;
  downloadingAtts: Record<Id, true>;
  attAutoTried: Record<Id, true>;
  syncActive: boolean;
  syncStatus: string;
  syncEvents: SyncEventPayload[];
  syncHuman: SyncHuman;
  outbox: SendReceipt[];
  outboxItems: OutboxItemDto[];
  outboxPage: number;
  outboxTotal: number;
  outboxLoading: boolean;
  composeOpen: boolean;
  composeInit: ComposeSeed | null;
  // Counts the forms opened: each opening builds a new form.
  composeGen: number;
  // The form Escape put away, until its draft is kept (see parkCompose).
  composeParked: ComposeFormState | null;
  wizardOpen: boolean;
  err: UserError | null;
  toast: DictKey | null;
  masterMode: string;
  rules: RuleDto[];
  rulesLoading: boolean;
  pgpKeys: PgpKeyDto[];
  pendingSecretKey: PendingSecretKey | null;
}

export function defaultFields(): Fields {
  return {
    ...defaultUiSettings(),
    view: 'mail',
    lang: 'zh',
    theme: 'light',
    info: null,
    accounts: [],
    expandedAccountId: null,
    selectedAccountId: null,
    folders: [],
    selectedFolderId: null,
    folderUnread: {},
    threads: [],
    threadsLoading: false,
    threadPage: 0,
    threadsTotal: 0,
    searchQuery: '',
    searchActive: false,
    selectedThreadId: null,
    message: null,
    messageLoading: false,
    readSet: {},
    multiSelectedIds: [],
    shiftAnchor: null,
    batchDeleteAsk: false,
    moveAsk: false,
    junkAsk: false,
    unjunkAsk: false,
    moveAskMode: 'move',
    junkAskKind: null,
    junkAskThreadId: null,
    dropAskTarget: null,
    moveAskThreadId: null,
    listScrollTop: 0,
    rawView: false,
    htmlAllowedByMsg: {},
    downloadingAtts: {},
    attAutoTried: {},
    syncActive: false,
    syncStatus: '',
    syncEvents: [],
    syncHuman: { kind: 'idle', folder: null, pulled: 0, detail: '', accountId: null },
    outbox: [],
    outboxItems: [],
    outboxPage: 0,
    outboxTotal: 0,
    outboxLoading: false,
    composeOpen: false,
    composeInit: null,
    composeGen: 0,
    composeParked: null,
    wizardOpen: false,
    err: null,
    toast: null,
    masterMode: '',
    rules: [],
    rulesLoading: false,
    pgpKeys: [],
    pendingSecretKey: null,
  };
}
