// The store's whole type: its fields and the actions of every slice. Each
// slice lives in its own module so that the views' actions grow apart.

import type { StoreApi } from 'zustand/vanilla';
import type { Fields } from './fields';
import type { GenericActions } from './generic';
import type { ComposeActions } from './slices/compose';
import type { FolderActions } from './slices/folders';
import type { MailActions } from './slices/mail-actions';
import type { ReaderActions } from './slices/reader';
import type { SettingsActions } from './slices/settings';
import type { SyncActions } from './slices/sync';
import type { ThreadActions } from './slices/threads';

export type AppState = Fields &
  GenericActions &
  FolderActions &
  ThreadActions &
  MailActions &
  ReaderActions &
  SettingsActions &
  SyncActions &
  ComposeActions;

export type SetState = StoreApi<AppState>['setState'];
export type GetState = StoreApi<AppState>['getState'];

// Builds one slice's actions over the shared store.
export type SliceCreator<S> = (set: SetState, get: GetState) => S;
