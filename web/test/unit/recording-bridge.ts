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
  let handler: ((event: string, payload: unknown) => void) | null = null;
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
    },
  };
  setBridgeForTests(bridge);
  resetEventsForTests();
  return {
    calls,
    deliver: (event: string, payload: unknown) => handler?.(event, payload),
  };
}
