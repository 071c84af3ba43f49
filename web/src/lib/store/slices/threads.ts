// Thread list actions: loading pages of threads, search and selection.

import { api } from '../../api';
import { arrayAnswer, numberAnswer } from '../checks';
import type { SliceCreator } from '../types';

export interface ThreadActions {
  // Loads one page of the current list (from 0).
  loadThreads(page: number): Promise<void>;
  // Clears the search text and loads the list again from its first page.
  refreshList(): Promise<void>;
}

export const threadActions: SliceCreator<ThreadActions> = (set, get) => ({
  refreshList() {
    set({ searchQuery: '', searchActive: false });
    return get().loadThreads(0);
  },
  async loadThreads(page) {
    const { selectedAccountId, expandedAccountId, accounts, selectedFolderId, threadPerPage } = get();
    const accountId = selectedAccountId ?? expandedAccountId ?? accounts[0]?.id ?? null;
    if (accountId === null) {
      set({ threads: [], threadsTotal: 0, threadPage: 0 });
      return;
    }
    set({ threadsLoading: true });
    try {
      const [rows, total] = await Promise.all([
        api.listThreads(accountId, selectedFolderId, page * threadPerPage, threadPerPage),
        api.listThreadsCount(accountId, selectedFolderId),
      ]);
      set({
        threads: arrayAnswer('list_threads', rows),
        threadsTotal: numberAnswer('list_threads_count', total),
        threadPage: page,
        threadsLoading: false,
      });
    } catch (e) {
      set({ threadsLoading: false });
      get().showError(e);
    }
  },
});
