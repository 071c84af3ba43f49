// The store's start-up, the saving of UI settings and the generic actions
// every view uses (language, theme, view, toasts, errors, overlays, accounts,
// rules and keys).

import type { DictKey, Lang } from '../i18n';
import { api } from '../api';
import { emit } from '../events';
import { toUserError } from '../errors';
import { writeStored, type Theme } from '../storage';
import type { AccountDto, Id, PgpKeyDto, RuleDto, RuleInputDto } from '../types';
import { arrayAnswer, objectAnswer } from './checks';
import type { ComposeSeed, View } from './fields';
import {
  clampHours,
  DEFAULT_TOOLBAR,
  intervalHours,
  normalizeUnits,
  parseUiConfigText,
  patchOf,
  uiSettingsDocument,
  type UiField,
  type UiPatch,
  type UiSettings,
  type UpdateCheckUnits,
} from './settings';
import type { AppState, SliceCreator } from './types';

export const TOAST_MS = 2200;

// A request whose answer is awaited later: until then its failure is not an
// unhandled rejection (which the page would log as an error of its own); the
// await still throws it.
function early<T>(answer: Promise<T>): Promise<T> {
  answer.catch(() => {});
  return answer;
}

// The accounts the pages show and fetch: a deleted account keeps its row
// (and, unless it was removed with it, its mail) in the store, disabled, but
// the user removed it, so it leaves every list, menu and fetch.
export function shownAccounts(listed: AccountDto[]): AccountDto[] {
  return listed.filter((account) => account.isEnabled !== false);
}

export interface GenericActions {
  init(): Promise<void>;
  // Resolves when the save has run: true when it was stored.
  saveUiPatch(patch: UiPatch): Promise<boolean>;

  setAttPerPage(n: number): Promise<void>;
  setUpdateCheckIntervalHours(h: number): Promise<void>;
  setUpdateCheckIntervalUnits(units: Partial<Record<keyof UpdateCheckUnits, unknown>>): Promise<void>;
  setSummaryOn(accountId: Id, on: boolean): Promise<void>;
  setPlainTextRead(on: boolean): Promise<void>;
  setMarkReadOnOpen(on: boolean): Promise<void>;
  setNotifyOn(on: boolean): Promise<void>;
  // Stores the ids once each, in order; the caller passes known buttons only
  // (the store does not know the toolbar's table).
  applyToolbar(ids: readonly string[]): Promise<void>;
  resetToolbar(): Promise<void>;

  setLang(lang: Lang): void;
  setTheme(theme: Theme): void;
  setView(view: View): void;
  toggleSidebar(): void;
  showToast(key: DictKey): void;
  showError(error: unknown): void;
  clearError(): void;

  openCompose(seed?: ComposeSeed): void;
  setComposeTo(seed: ComposeSeed): void;
  closeCompose(): void;
  openWizard(): void;
  closeWizard(): void;

  refreshAccounts(): Promise<void>;
  refreshMasterMode(): Promise<void>;
  loadRules(): Promise<void>;
  addRule(input: RuleInputDto): Promise<RuleDto | null>;
  updateRule(ruleId: Id, input: RuleInputDto): Promise<RuleDto | null>;
  removeRule(ruleId: Id): Promise<boolean>;
  toggleRule(ruleId: Id, enabled: boolean): Promise<void>;
  loadPgpKeys(): Promise<void>;
}

export const genericActions: SliceCreator<GenericActions> = (set, get) => {
  // Saves run one after another, each with the fields as they stand when it
  // runs, so the last save always carries every change made before it.
  let saveQueue: Promise<unknown> = Promise.resolve();
  let toastTimer: ReturnType<typeof setTimeout> | undefined;

  const saveUiPatch = (patch: UiPatch): Promise<boolean> => {
    const run = saveQueue.then(async () => {
      try {
        await api.uiConfigSet(JSON.stringify(uiSettingsDocument(get(), patch)));
        return true;
      } catch (e) {
        get().showError(e);
        return false;
      }
    });
    saveQueue = run;
    return run;
  };

  const setAndSave = async <F extends UiField>(field: F, value: UiSettings[F]) => {
    set({ [field]: value } as Partial<AppState>);
    await saveUiPatch(patchOf(field, value));
  };

  return {
    async init() {
      // The four reads go out at once and their answers are applied in the
      // order below: each is a round trip through the main threads of both
      // processes, long while the machine is busy starting, and none needs
      // another's answer. A read whose answer is not used (the start failed
      // before it) costs nothing but its query.
      const infoAnswer = early(api.appInfo());
      const accountsAnswer = early(api.listAccounts());
      const settingsAnswer = early(api.uiConfigGet());
      const modeAnswer = early(api.masterPasswordMode());
      // The fetch events' subscriptions go out with the reads, one round
      // trip fewer before the window shows; a start that fails before they
      // are taken ends them again, so that it is subscribed to nothing.
      const subscribed = get().subscribeSyncEvents();
      let keepSubscriptions = false;
      try {
        const info = objectAnswer<AppState['info']>('app_info', await infoAnswer);
        const accounts = shownAccounts(arrayAnswer<AccountDto>('list_accounts', await accountsAnswer));
        set({ info, accounts });

        let stored: Partial<UiSettings> = {};
        try {
          stored = parseUiConfigText(await settingsAnswer);
        } catch {
          // No settings: the defaults stay, without a message.
        }
        if (Object.keys(stored).length > 0) set(stored);

        // The first account's folders are awaited last, after every other
        // request has gone out: the boot sequence then says "folders_ready"
        // and shows the window once the folder tree is there, not an empty
        // pane that fills in a moment later.
        let foldersShown: Promise<void> = Promise.resolve();
        const first = accounts[0];
        if (first && get().expandedAccountId === null) {
          const accountId = first.id;
          set({ expandedAccountId: accountId });
          const stillWanted = () => get().expandedAccountId === accountId && get().selectedAccountId === null;
          foldersShown = api
            .listFolders(accountId)
            .then((list) => {
              const folders = get().normalizeFolders(arrayAnswer('list_folders', list));
              if (stillWanted()) set({ folders });
            })
            .catch(() => {});
          api
            .folderUnreadCounts(accountId)
            .then((text) => {
              const folderUnread = parseUnreadCounts(text);
              if (stillWanted()) set({ folderUnread });
            })
            .catch(() => {});
        }

        await subscribed;
        keepSubscriptions = true;
        get().loadRules().catch(() => {});
        get().loadThreads(true).catch(() => {});
        try {
          set({ masterMode: String(await modeAnswer) });
        } catch {
          // The mode shows only in the settings; it is read again there.
        }
        await foldersShown;
      } catch (e) {
        if (!keepSubscriptions) subscribed.then((stop) => stop());
        get().showError(e);
      }
    },

    saveUiPatch,

    setAttPerPage: (n) => setAndSave('attPerPage', n === 20 || n === 50 ? n : 10),
    setUpdateCheckIntervalHours: (h) => setAndSave('updateCheckIntervalHours', clampHours(h)),
    async setUpdateCheckIntervalUnits(units) {
      const normal = normalizeUnits(units, false) ?? { hour: 0, day: 0, week: 0, month: 0, year: 0 };
      const hours = intervalHours(normal);
      set({ updateCheckUnits: normal, updateCheckIntervalHours: hours });
      await saveUiPatch({ updateCheckUnits: normal, updateCheckIntervalHours: hours });
    },
    setSummaryOn: (accountId, on) => setAndSave('summaryOn', { ...get().summaryOn, [String(accountId)]: on }),
    setPlainTextRead: (on) => setAndSave('plainTextRead', on),
    setMarkReadOnOpen: (on) => setAndSave('markReadOnOpen', on),
    setNotifyOn: (on) => setAndSave('notifyOn', on),
    applyToolbar: (ids) => setAndSave('toolbar', ids.filter((id, i) => ids.indexOf(id) === i)),
    resetToolbar: () => setAndSave('toolbar', [...DEFAULT_TOOLBAR]),

    setLang(lang) {
      set({ lang });
      writeStored('orvan.lang', lang);
    },
    setTheme(theme) {
      set({ theme });
      writeStored('orvan.theme', theme);
      emit('sync-theme', theme).catch(() => {});
    },
    setView: (view) => set({ view }),
    toggleSidebar: () => set({ sidebarCollapsed: !get().sidebarCollapsed }),
    showToast(key) {
      clearTimeout(toastTimer);
      set({ toast: key });
      toastTimer = setTimeout(() => set({ toast: null }), TOAST_MS);
    },
    showError: (error) => set({ err: toUserError(error) }),
    clearError: () => set({ err: null }),

    openCompose: (seed) => {
      // A form is open: it is kept as a draft before the new one replaces it.
      get().putAwayOpenCompose();
      set({ composeOpen: true, composeInit: seed ?? null, composeGen: get().composeGen + 1 });
    },
    setComposeTo: (seed) => set({ composeInit: seed }),
    closeCompose: () => set({ composeOpen: false, composeInit: null }),
    openWizard: () => set({ wizardOpen: true }),
    closeWizard: () => set({ wizardOpen: false }),

    async refreshAccounts() {
      try {
        const accounts = shownAccounts(arrayAnswer<AccountDto>('list_accounts', await api.listAccounts()));
        set({ accounts });
        // A removed account is no longer chosen: its folders and threads
        // would stay on show, and its folders list nothing.
        const selected = get().selectedAccountId;
        if (selected !== null && !accounts.some((a) => a.id === selected)) await get().selectAccount(null);
      } catch (e) {
        get().showError(e);
      }
    },
    async refreshMasterMode() {
      try {
        set({ masterMode: String(await api.masterPasswordMode()) });
      } catch {
        // Ignored: the card keeps the mode it showed.
      }
    },
    async loadRules() {
      set({ rulesLoading: true });
      try {
        set({ rules: arrayAnswer<RuleDto>('rules_list', await api.rulesList(null)), rulesLoading: false });
      } catch (e) {
        set({ rulesLoading: false });
        get().showError(e);
      }
    },
    async addRule(input) {
      try {
        const rule = objectAnswer<RuleDto>('rules_create', await api.rulesCreate(input));
        set({ rules: [...get().rules, rule] });
        return rule;
      } catch (e) {
        get().showError(e);
        return null;
      }
    },
    async updateRule(ruleId, input) {
      try {
        const rule = objectAnswer<RuleDto>('rules_update', await api.rulesUpdate(ruleId, input));
        set({ rules: get().rules.map((r) => (r.id === ruleId ? rule : r)) });
        return rule;
      } catch (e) {
        get().showError(e);
        return null;
      }
    },
    async removeRule(ruleId) {
      try {
        await api.rulesDelete(ruleId);
        set({ rules: get().rules.filter((r) => r.id !== ruleId) });
        return true;
      } catch (e) {
        get().showError(e);
        return false;
      }
    },
    async toggleRule(ruleId, enabled) {
      // The list changes first; a refused change puts the old list back.
      const before = get().rules;
      set({ rules: before.map((r) => (r.id === ruleId ? { ...r, enabled } : r)) });
      try {
        await api.rulesToggle(ruleId, enabled);
      } catch (e) {
        set({ rules: before });
        get().showError(e);
      }
    },
    async loadPgpKeys() {
      try {
        set({ pgpKeys: arrayAnswer<PgpKeyDto>('pgp_list_keys', await api.pgpListKeys()) });
      } catch (e) {
        get().showError(e);
      }
    },
  };
};

// folder_unread_counts answers a JSON text of [{folderId, unread}]; entries
// of another shape are skipped. A text that is not JSON throws.
export function parseUnreadCounts(text: unknown): Record<Id, number> {
  const list: unknown = JSON.parse(String(text));
  const out: Record<Id, number> = {};
  if (!Array.isArray(list)) return out;
  for (const entry of list) {
    if (typeof entry !== 'object' || entry === null) continue;
    const { folderId, unread } = entry as { folderId?: unknown; unread?: unknown };
    if (typeof folderId === 'number' && typeof unread === 'number') out[folderId] = unread;
  }
  return out;
}
