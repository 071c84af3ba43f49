// Events from the back end and from other windows. The native side delivers
// to one receiver per window and only the events this window listens to, so
// this module keeps the handlers per event name and tells the native side when
// the first handler of a name arrives and the last one leaves.

import { invoke, onNativeEvent } from './bridge';
import type {
  SyncAllStatePayload,
  SyncEventPayload,
  UpdateProgressPayload,
  UpdateResultPayload,
} from './types';

export type Unlisten = () => void;
type Handler = (payload: unknown) => void;

interface Registration {
  handlers: Set<Handler>;
  // Settles when the native side has agreed to deliver the event here.
  ready: Promise<void>;
}

const registrations = new Map<string, Registration>();
let receiving = false;

function dispatch(event: string, payload: unknown): void {
  const set = registrations.get(event)?.handlers;
  if (!set) return;
  // A handler that unlistens while we run must not disturb this delivery.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      // One failing handler must not keep the event from the others; the
      // error still reaches the page's error capture.
      queueMicrotask(() => {
        throw e;
      });
    }
  }
}

function ensureReceiving(): void {
  if (receiving) return;
  onNativeEvent(dispatch);
  receiving = true;
}

// Subscribes to a named event; resolves with the function that ends the
// subscription once the native side delivers the event to this window.
export async function listen(event: string, handler: Handler): Promise<Unlisten> {
  ensureReceiving();
  let registration = registrations.get(event);
  if (!registration) {
    registration = { handlers: new Set(), ready: invoke('event:listen', { event }).then(() => undefined) };
    registrations.set(event, registration);
  }
  // Each subscription is its own entry, even for the same function.
  const entry: Handler = (payload) => handler(payload);
  registration.handlers.add(entry);
  try {
    await registration.ready;
  } catch (e) {
    remove(event, entry, false);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    remove(event, entry, true);
  };
}

function remove(event: string, entry: Handler, tellNative: boolean): void {
  const registration = registrations.get(event);
  if (!registration) return;
  registration.handlers.delete(entry);
  if (registration.handlers.size > 0) return;
  registrations.delete(event);
  if (tellNative) invoke('event:unlisten', { event }).catch(() => {});
}

// Sends an event to every window that listens to it, this one included.
export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke('event:emit', { event, payload }).then(() => undefined);
}

// The events the pages follow, typed. Each hands only the payload on.

export const onSyncEvent = (handler: (p: SyncEventPayload) => void) =>
  listen('sync-event', (p) => handler(p as SyncEventPayload));
export const onSyncAllState = (handler: (p: SyncAllStatePayload) => void) =>
  listen('sync-all-state', (p) => handler(p as SyncAllStatePayload));
export const onExternalNavBlocked = (handler: (url: string) => void) =>
  listen('external-nav-blocked', (p) => handler(String(p)));
export const onUpdateProgress = (handler: (p: UpdateProgressPayload) => void) =>
  listen('update-progress', (p) => handler(p as UpdateProgressPayload));
export const onUpdateResult = (handler: (p: UpdateResultPayload) => void) =>
  listen('update-result', (p) => handler(p as UpdateResultPayload));

// Tests that swap the bridge start from no subscriptions.
export function resetEventsForTests(): void {
  registrations.clear();
  receiving = false;
}
