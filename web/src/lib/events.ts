// Events from the back end and from other windows. The native side delivers
// to one receiver per window and only the events this window listens to, so
// this module keeps the handlers per event name and tells the native side when
// the first handler of a name arrives and the last one leaves.

import { invoke, onNativeEvents } from './bridge';
import type {
  SyncAllStatePayload,
  SyncEventPayload,
  UpdateProgressPayload,
  UpdateResultPayload,
} from './types';

export type Unlisten = () => void;
type Handler = (payload: unknown) => void;
type BatchHandler = (payloads: unknown[]) => void;

// A subscription hears payloads one at a time, or a delivery's payloads
// together (listenBatch).
type Listener = { batch: false; handle: Handler } | { batch: true; handle: BatchHandler };

interface Registration {
  listeners: Set<Listener>;
  // Settles when the native side has agreed to deliver the event here.
  ready: Promise<void>;
}

const registrations = new Map<string, Registration>();
let receiving = false;

function run(call: () => void): void {
  try {
    call();
  } catch (e) {
    // One failing handler must not keep the event from the others; the
    // error still reaches the page's error capture.
    queueMicrotask(() => {
      throw e;
    });
  }
}

function dispatch(event: string, payloads: unknown[]): void {
  const listeners = registrations.get(event)?.listeners;
  if (!listeners) return;
  // A handler that unlistens while we run must not disturb this delivery.
  const now = [...listeners];
  if (now.every((l) => l.batch)) {
    for (const l of now) run(() => l.handle(payloads));
    return;
  }
  // Mixed: each payload goes round every subscription before the next, as
  // when they came one by one; one that left meanwhile hears no more.
  for (const payload of payloads) {
    for (const l of now) {
      if (!listeners.has(l)) continue;
      run(l.batch ? () => l.handle([payload]) : () => l.handle(payload));
    }
  }
}

function ensureReceiving(): void {
  if (receiving) return;
  onNativeEvents(dispatch);
  receiving = true;
}

async function subscribe(event: string, entry: Listener): Promise<Unlisten> {
  ensureReceiving();
  let registration = registrations.get(event);
  if (!registration) {
    registration = { listeners: new Set(), ready: invoke('event:listen', { event }).then(() => undefined) };
    registrations.set(event, registration);
  }
  registration.listeners.add(entry);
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

// Subscribes to a named event; resolves with the function that ends the
// subscription once the native side delivers the event to this window.
// Each subscription is its own entry, even for the same function.
export function listen(event: string, handler: Handler): Promise<Unlisten> {
  return subscribe(event, { batch: false, handle: (payload) => handler(payload) });
}

// As listen, but the handler hears the payloads of a delivery together, in
// their order (never an empty list): a page that updates once per delivery
// does not redraw for each of a synchronisation's thousands of events.
export function listenBatch(event: string, handler: BatchHandler): Promise<Unlisten> {
  return subscribe(event, { batch: true, handle: (payloads) => handler(payloads) });
}

function remove(event: string, entry: Listener, tellNative: boolean): void {
  const registration = registrations.get(event);
  if (!registration) return;
  registration.listeners.delete(entry);
  if (registration.listeners.size > 0) return;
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
export const onSyncEvents = (handler: (ps: SyncEventPayload[]) => void) =>
  listenBatch('sync-event', (ps) => handler(ps as SyncEventPayload[]));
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
