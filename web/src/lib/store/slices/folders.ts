// Folder pane actions: which account is expanded and selected, and its
// folder list.

import { api } from '../../api';
import type { FolderDto, Id } from '../../types';
import { arrayAnswer } from '../checks';
import type { AppState, SliceCreator } from '../types';

export interface FolderActions {
  // Selects the account (null: none), loads its folders and chooses its
  // inbox, then loads the thread list from its first page. An expanded
  // account pane moves to the selected account.
  selectAccount(accountId: Id | null): Promise<void>;
  // Expands or collapses the account's folders; an account that is not the
  // selected one becomes selected.
  toggleAccountExpanded(accountId: Id): Promise<void>;
  // At most one folder per role (the selected folder wins its role).
  normalizeFolders(list: FolderDto[]): FolderDto[];
  // Reads the selected account's folders again (`normalize`: as the pane
  // shows them, else as the back end lists them); a failure leaves an empty
  // list when `emptyOnFailure`, else goes to the error dialog.
  reloadFolders(options?: { normalize?: boolean; emptyOnFailure?: boolean }): Promise<void>;
}

export function normalizeFolderList(list: FolderDto[], selectedFolderId: Id | null): FolderDto[] {
  const selected = list.find((f) => f.id === selectedFolderId);
  const selectedRole = selected?.specialUse ?? null;
  const taken = new Set<string>();
  return list.filter((f) => {
    const role = f.specialUse;
    if (role === null || role === undefined || role === '') return true;
    if (role === selectedRole) return f.id === selectedFolderId;
    if (taken.has(role)) return false;
    taken.add(role);
    return true;
  });
}

export const folderActions: SliceCreator<FolderActions> = (set, get) => {
  // A slower answer for an account the user has left is dropped.
  let folderSeq = 0;

  const readFolders = async (accountId: Id) => arrayAnswer<FolderDto>('list_folders', await api.listFolders(accountId));

  return {
    normalizeFolders: (list) => normalizeFolderList(list, get().selectedFolderId),

    async selectAccount(accountId) {
      const seq = ++folderSeq;
      // The pane shows the folders under the expanded account's name: while
      // an account is expanded, the expansion follows the selection (a new
      // account from the wizard, Ctrl+2…), else another account's name would
      // head this one's folders.
      const expand = accountId !== null && get().expandedAccountId !== null ? { expandedAccountId: accountId } : {};
      set({ selectedAccountId: accountId, selectedFolderId: null, folders: [], ...expand });
      if (accountId !== null) {
        try {
          const list = await readFolders(accountId);
          if (seq === folderSeq) {
            const inbox = list.find((f) => f.specialUse === 'inbox') ?? list[0];
            const selectedFolderId = inbox?.id ?? null;
            set({ selectedFolderId, folders: normalizeFolderList(list, selectedFolderId) });
          }
        } catch (e) {
          if (seq === folderSeq) get().showError(e);
        }
      }
      if (seq === folderSeq) await get().loadThreads(true);
    },

    async toggleAccountExpanded(accountId) {
      const s = get();
      const expanding = s.expandedAccountId !== accountId;
      set({ expandedAccountId: expanding ? accountId : null });
      if (s.selectedAccountId !== accountId) {
        await get().selectAccount(accountId);
        return;
      }
      if (!expanding) return;
      const seq = ++folderSeq;
      try {
        const list = await readFolders(accountId);
        if (seq === folderSeq) set({ folders: get().normalizeFolders(list) });
      } catch (e) {
        if (seq === folderSeq) get().showError(e);
      }
    },

    async reloadFolders({ normalize = false, emptyOnFailure = false } = {}) {
      const s: AppState = get();
      const accountId = s.selectedAccountId ?? s.expandedAccountId;
      if (accountId === null) return;
      const seq = ++folderSeq;
      try {
        const list = await readFolders(accountId);
        if (seq === folderSeq) set({ folders: normalize ? get().normalizeFolders(list) : list });
      } catch (e) {
        if (seq !== folderSeq) return;
        if (emptyOnFailure) set({ folders: [] });
        else get().showError(e);
      }
    },
  };
};
