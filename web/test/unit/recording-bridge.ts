// A bridge for node tests: records every call and answers from a table.

import { setBridgeForTests, type OrvanNative } from '../../src/lib/bridge';
import { resetEventsForTests } from '../../src/lib/events';

export interface Recorded {
  cmd: string;
  args: Record<string, unknown>;
}

export type Answerer = (cmd: string, args: Record<string, unknown>) => unknown;

export function recordingBridge(answer: Answerer = () => null) {
  const calls: Recorded[] = [];
  // As the page shim: one receiver, of single payloads or of deliveries.
  let handler: ((event: string, payload: unknown) => void) | null = null;
  let batchHandler: ((event: string, payloads: unknown[]) => void) | null = null;
  const bridge: OrvanNative = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    onEvent(h) {
      handler = h;
      batchHandler = null;
    },
    onEvents(h) {
      batchHandler = h;
      handler = null;
    },
  };
  // One delivery of the event's payloads, in their order.
  const deliverEach = (event: string, payloads: unknown[]) => {
    if (batchHandler) batchHandler(event, payloads);
    else for (const payload of payloads) handler?.(event, payload);
  };
  setBridgeForTests(bridge);
  resetEventsForTests();
  return {
    calls,
    deliver: (event: string, payload: unknown) => deliverEach(event, [payload]),
    deliverEach,
  };
}
