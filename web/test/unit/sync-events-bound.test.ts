// The fetch events the store keeps are bounded: a long fetch must not grow
// the page's memory without end.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createAppStore } from '../../src/lib/store';
import { recordingBridge } from './recording-bridge';

describe('fetch events in the store', () => {
  it('keeps the latest 200', async () => {
    const { deliver } = recordingBridge();
    const store = createAppStore();
    await store.getState().subscribeSyncEvents();
    for (let i = 0; i < 250; i++)
      deliver('sync-event', { accountId: 1, kind: 'MessageFetched', folder: 'INBOX', detail: `e${i}` });
    const kept = store.getState().syncEvents;
    assert.equal(kept.length, 200);
    assert.equal(kept[0]!.detail, 'e50');
    assert.equal(kept[199]!.detail, 'e249');
  });
});
