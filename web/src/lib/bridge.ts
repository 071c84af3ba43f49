// The page's one way to the native side: the frozen global the framework
// injects into every application page before any page script runs. Every other
// module reaches the back end through here.

export type EventHandler = (event: string, payload: unknown) => void;
// One delivery: an event's payloads in the order they were sent.
export type EventsHandler = (event: string, payloads: unknown[]) => void;

export interface OrvanNative {
  // Settles once: with the command's JSON answer, or rejected with an Error
  // whose message is exactly the command's error text.
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // The one receiver of the events delivered to this window; a second call
  // of either replaces the first. onEvent hears each payload on its own;
  // onEvents hears each delivery whole: the native side hands a run of one
  // event's payloads over together (a synchronisation sends thousands).
  onEvent(handler: EventHandler): void;
  onEvents(handler: EventsHandler): void;
}

declare global {
  interface Window {
    __orvan?: OrvanNative;
  }
}

let override: OrvanNative | null = null;

// Tests outside a browser hand in their own bridge.
export function setBridgeForTests(bridge: OrvanNative | null): void {
  override = bridge;
}

function bridge(): OrvanNative {
  const found = override ?? (typeof window !== 'undefined' ? window.__orvan : undefined);
  if (!found) throw new Error('Orvan: 原生桥不可用');
  return found;
}

// Undefined values are left out of the argument object; null is sent as null.
function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return bridge().invoke(cmd, withoutUndefined(args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function onNativeEvents(handler: EventsHandler): void {
  bridge().onEvents(handler);
}
