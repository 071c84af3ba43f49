// The main page's one store, and the hook through which views read slices of
// it: a view re-renders only when the part it selected changed.

import { useLayoutEffect, useReducer, useRef } from 'preact/hooks';
import { createStore } from 'zustand/vanilla';
import { shallow } from 'zustand/vanilla/shallow';
import { defaultFields } from './fields';
import { genericActions } from './generic';
import { composeActions } from './slices/compose';
import { folderActions } from './slices/folders';
import { mailActions } from './slices/mail-actions';
import { readerActions } from './slices/reader';
import { settingsActions } from './slices/settings';
import { syncActions } from './slices/sync';
import { threadActions } from './slices/threads';
import type { AppState } from './types';

export type { AppState } from './types';

export function createAppStore() {
  return createStore<AppState>()((set, get) => ({
    ...defaultFields(),
    ...genericActions(set, get),
    ...folderActions(set, get),
    ...threadActions(set, get),
    ...mailActions(set, get),
    ...readerActions(set, get),
    ...settingsActions(set, get),
    ...syncActions(set, get),
    ...composeActions(set, get),
  }));
}

export type AppStore = ReturnType<typeof createAppStore>;

export const appStore: AppStore = createAppStore();

// Reads a slice of the store and re-renders when it changes by `equal`
// (Object.is by default; `shallow` for selected objects and arrays).
export function useApp<T>(selector: (s: AppState) => T, equal: (a: T, b: T) => boolean = Object.is): T {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const value = selector(appStore.getState());
  const latest = useRef({ selector, value, equal });
  latest.current = { selector, value, equal };
  useLayoutEffect(() => {
    const check = (state: AppState) => {
      const { selector: select, value: shown, equal: same } = latest.current;
      if (!same(select(state), shown)) rerender(0);
    };
    const unsubscribe = appStore.subscribe(check);
    // A change between the render and the subscription is not lost.
    check(appStore.getState());
    return unsubscribe;
  }, []);
  return value;
}

export { shallow };

export const actions = () => appStore.getState();
