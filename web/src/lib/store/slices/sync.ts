// Fetching mail: the runs the page starts and the progress it follows.

import { api } from '../../api';
import { onSyncAllState, onSyncEvent } from '../../events';
import type { Id } from '../../types';
import type { SliceCreator } from '../types';

export interface SyncActions {
  // Registers the page's subscriptions to "sync-event" and "sync-all-state"
  // for the page's life; a refused subscription is dropped silently.
  subscribeSyncEvents(): Promise<void>;
  syncAccount(accountId: Id): Promise<void>;
  syncAllAccounts(): Promise<void>;
}

export const syncActions: SliceCreator<SyncActions> = (set, get) => {
  const run = async (accountIds: Id[]) => {
    if (get().syncActive || accountIds.length === 0) return;
    set({ syncActive: true });
    try {
      await api.syncAllSequential(accountIds);
    } catch (e) {
      get().showError(e);
    } finally {
      set({ syncActive: false });
    }
  };
  return {
    async subscribeSyncEvents() {
      await Promise.all([
        onSyncEvent((p) => set({ syncEvents: [...get().syncEvents, p].slice(-200) })).catch(() => {}),
        onSyncAllState(() => {}).catch(() => {}),
      ]);
    },
    syncAccount: (accountId) => run([accountId]),
    syncAllAccounts: () => run(get().accounts.map((a) => a.id)),
  };
};
