// Settings page actions that outlive the page: the reading layout choice, and
// a generated secret key that waits until the user has saved it somewhere.

import type { ReaderLayout } from '../settings';
import type { SliceCreator } from '../types';

// A secret key the page holds only in memory: it is offered for saving again
// until the user saves it or drops it knowingly.
export interface PendingSecretKey {
  email: string;
  armored: string;
}

export interface SettingsActions {
  // The layout and an expanded reading pane, stored in one save.
  setReaderLayout(layout: ReaderLayout): Promise<void>;
  holdSecretKey(key: PendingSecretKey): void;
  dropSecretKey(): void;
}

export const settingsActions: SliceCreator<SettingsActions> = (set, get) => ({
  async setReaderLayout(layout) {
    set({ readerLayout: layout, readerCollapsed: false });
    await get().saveUiPatch({ readerLayout: layout, readerCollapsed: false });
  },
  holdSecretKey: (key) => set({ pendingSecretKey: key }),
  dropSecretKey: () => set({ pendingSecretKey: null }),
});
