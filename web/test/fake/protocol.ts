import type { RuleDto } from '../../src/lib/types';
import type { ComposeSeedState } from './compose-state';

// What a page test tells the bridge fake, and what the fake keeps for the
// test to read back. Shared by the fake (in the page) and the harness.

// How the fake answers one command.
// A held answer waits for release(cmd) from the test.
export type FakeAnswer =
  | { value: unknown; delayMs?: number; held?: boolean }
  | { error: string; delayMs?: number; held?: boolean }
  // The call never settles.
  | { never: true };

export interface FakeConfig {
  // The window label: decides which framework commands are granted.
  label: string;
  // Answers that replace the defaults, by command name.
  answers: Record<string, FakeAnswer>;
  // Local storage entries set before the page loads.
  storage?: Record<string, string>;
  // Where the settings commands' state starts (rules, master password).
  settings?: FakeSettingsSeed;
  // Where the outbox and the sending commands start.
  compose?: ComposeSeedState;
}

export interface FakeSettingsSeed {
  rules?: RuleDto[];
  masterMode?: string;
  masterPassword?: string;
  // The back end's text for a damaged proxy file.
  proxyFault?: string;
}

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
  // Whether the page had put anything into its root element yet.
  rootFilled: boolean;
}

export interface FakeControl {
  calls: FakeCall[];
  // Events the page emitted through "event:emit", in order.
  emitted: { event: string; payload: unknown }[];
  // Delivers an event as the native side would: only when the page listens.
  emit(event: string, payload: unknown): boolean;
  // Delivers the payloads in one go, as the native side hands over a run of
  // one event's payloads.
  emitEach(event: string, payloads: unknown[]): boolean;
  listening(): string[];
  answer(cmd: string, answer: FakeAnswer): void;
  // Answers the calls of a command whose arguments hold these values (the
  // latest matching rule wins, before the command's own answer).
  answerWhen(cmd: string, args: Record<string, unknown>, answer: FakeAnswer): void;
  // The mail the commands changed; setFlags changes a message as a
  // synchronisation or a rule would, behind the page's back.
  mail: {
    setFlags(messageId: number, flags: number): void;
    flagsOf(messageId: number): number | null;
    folderOf(messageId: number): number | null;
    copies(): { messageId: number; targetFolderId: number }[];
  };
  // Lets the held answers of a command go.
  release(cmd: string): void;
}

declare global {
  interface Window {
    __fakeConfig?: FakeConfig;
    __fake?: FakeControl;
    // Set by the harness for a page on an event bus: hands the page's own
    // events on to the other pages, as the native side sends an event to
    // every window.
    __relayEmit?: (event: string, payload: unknown) => Promise<void>;
    // Every text a toast showed, in order (see the harness's nextToast).
    __toastsSeen?: string[];
  }
}
