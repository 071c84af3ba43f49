// The native side hands a run of one event's payloads over in one delivery.
// The page must end exactly where the payloads one by one would have left it,
// while its store changes once per delivery.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { listen, listenBatch } from '../../src/lib/events';
import { createAppStore } from '../../src/lib/store';
import { PROGRESS_ASK } from '../../src/lib/sync-progress';
import { recordingBridge } from './recording-bridge';

const fetched = (folder: string | null, detail: string, accountId = 1) => ({
  accountId,
  kind: 'MessageFetched',
  folder,
  detail,
});

// A first sync as the back end reports it, with the odd payload a page must
// skip; long enough that the kept 200 roll over.
const RUN: unknown[] = [
  { accountId: 1, kind: 'Started', folder: null, detail: '' },
  { accountId: 1, kind: 'FolderSynced', folder: 'INBOX', detail: '130 new' },
  ...Array.from({ length: 130 }, (_, i) => fetched(i % 7 === 0 ? null : 'INBOX', `uid ${i}`)),
  null,
  'garbage',
  { accountId: 1, kind: 'FolderSynced', folder: '项目', detail: '90 new' },
  ...Array.from({ length: 90 }, (_, i) => fetched('项目', `uid ${i}`)),
  fetched(null, 'last'),
  { accountId: 1, kind: 'Completed', folder: null, detail: '221 new' },
];

// Splits of the run into deliveries: sizes, repeated until the run is used up.
const SPLITS: { name: string; sizes: number[] }[] = [
  { name: 'one by one', sizes: [1] },
  { name: 'all at once', sizes: [RUN.length] },
  { name: 'uneven', sizes: [3, 1, 64, 2, 150] },
];

function deliveries(sizes: number[]): unknown[][] {
  const out: unknown[][] = [];
  for (let at = 0, i = 0; at < RUN.length; i++) {
    const size = sizes[i % sizes.length]!;
    out.push(RUN.slice(at, at + size));
    at += size;
  }
  return out;
}

async function runDelivered(sizes: number[]) {
  const bridge = recordingBridge();
  const store = createAppStore();
  await store.getState().subscribeSyncEvents();
  // The fetch-progress state the main page answers with.
  bridge.deliver('sync-all-state', { accountId: 1, email: 'a@x.cn', index: 0, total: 1, state: 'running', pulledNew: 0, detail: '' });
  let sets = 0;
  const stop = store.subscribe(() => sets++);
  const batches = deliveries(sizes);
  for (const batch of batches) bridge.deliverEach('sync-event', batch);
  stop();
  bridge.deliver(PROGRESS_ASK, { id: 'q' });
  const answer = bridge.calls.find((c) => c.cmd === 'event:emit' && c.args.event === 'sync-progress-state');
  const { syncStatus, syncHuman, syncEvents } = store.getState();
  return { end: { syncStatus, syncHuman, syncEvents, progress: answer?.args.payload }, sets, batches: batches.length };
}

describe('deliveries of several sync events', () => {
  it('leave the store and the progress answer as one by one, set once per delivery', async () => {
    const single = await runDelivered([1]);
    assert.equal(single.end.syncStatus, 'Completed 221 new');
    assert.equal(single.end.syncEvents.length, 200);
    assert.deepEqual(single.end.progress, {
      ask: 'q',
      state: { current: { accountId: 1, email: 'a@x.cn', index: 0, total: 1, state: 'running', pulledNew: 0, detail: '' }, finished: false, summary: '', folder: '项目', count: 221, cancelling: false },
    });
    for (const split of SPLITS) {
      const got = await runDelivered(split.sizes);
      assert.deepEqual(got.end, single.end, split.name);
      // A delivery of only skipped payloads changes nothing.
      const empty = deliveries(split.sizes).filter((b) => !b.some((p) => typeof p === 'object' && p !== null)).length;
      assert.equal(got.sets, got.batches - empty, split.name);
    }
  });
});

describe('event subscriptions', () => {
  it('hand a delivery whole to batch subscriptions, and payload by payload round mixed ones', async () => {
    const bridge = recordingBridge();
    const heard: string[] = [];
    await listenBatch('e', (ps) => heard.push(`A${JSON.stringify(ps)}`));
    await listenBatch('e', (ps) => heard.push(`B${JSON.stringify(ps)}`));
    bridge.deliverEach('e', [1, 2, 3]);
    assert.deepEqual(heard, ['A[1,2,3]', 'B[1,2,3]']);

    heard.length = 0;
    const stopC = await listen('e', (p) => {
      heard.push(`C${JSON.stringify(p)}`);
      // Throws for one payload: the others still hear it, and later ones go on.
      if (p === 2) throw new Error('on purpose');
    });
    // The error goes on to the page's error capture, through a microtask.
    const thrown: unknown[] = [];
    const queue = globalThis.queueMicrotask;
    globalThis.queueMicrotask = (task) => {
      try {
        task();
      } catch (e) {
        thrown.push(e);
      }
    };
    try {
      bridge.deliverEach('e', [1, 2, 3]);
    } finally {
      globalThis.queueMicrotask = queue;
    }
    assert.deepEqual(heard, ['A[1]', 'B[1]', 'C1', 'A[2]', 'B[2]', 'C2', 'A[3]', 'B[3]', 'C3']);
    assert.equal(thrown.length, 1);

    // One that leaves during a delivery hears no more of it.
    heard.length = 0;
    stopC();
    let stopD = () => {};
    stopD = await listen('e', (p) => {
      heard.push(`D${JSON.stringify(p)}`);
      stopD();
    });
    bridge.deliverEach('e', [4, 5]);
    assert.deepEqual(heard, ['A[4]', 'B[4]', 'D4', 'A[5]', 'B[5]']);
  });
});
