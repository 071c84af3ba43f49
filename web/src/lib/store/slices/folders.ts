// Folder pane actions: accounts expanded and selected, the folder list.

import { api } from '../../api';
import type { FolderDto, Id } from '../../types';
import { arrayAnswer } from '../checks';
import type { SliceCreator } from '../types';

export interface FolderActions {
  // Selects an account (null: none) and loads its folders.
  selectAccount(accountId: Id | null): Promise<void>;
  // The folder list as the pane shows it.
  normalizeFolders(list: FolderDto[]): FolderDto[];
}

export const folderActions: SliceCreator<FolderActions> = (set, get) => ({
  async selectAccount(accountId) {
    set({ selectedAccountId: accountId, selectedFolderId: null, folders: [] });
    if (accountId === null) return;
    try {
      const folders = get().normalizeFolders(arrayAnswer('list_folders', await api.listFolders(accountId)));
      if (get().selectedAccountId === accountId) set({ folders });
    } catch (e) {
      get().showError(e);
    }
  },
  normalizeFolders: (list) => list,
});
