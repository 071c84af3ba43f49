// Animation frames under the test's control. Work the page spreads over
// frames (the message frame's pieces) finishes in a few frames on a quiet
// machine and may finish before the test looks on a busy one. The hold, run
// in the page before its scripts, keeps every animation callback the page
// asks for from the moment the test holds them until it lets them go;
// cancelled callbacks stay cancelled. Playwright's own waiting runs in a
// world of its own and keeps its frames, but `page.waitForFunction` runs in
// the page's: do not use it while frames are held.

import type { TestPage } from './browser';

export const FRAME_HOLD = `
(() => {
  const request = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  let holding = false;
  let next = 1;
  const held = new Map();
  const asked = new Map();
  const ask = (id, callback) =>
    asked.set(id, request((time) => {
      asked.delete(id);
      callback(time);
    }));
  window.requestAnimationFrame = (callback) => {
    const id = next++;
    if (holding) held.set(id, callback);
    else ask(id, callback);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    held.delete(id);
    if (asked.has(id)) cancel(asked.get(id));
    asked.delete(id);
  };
  window.__frames = {
    hold() {
      holding = true;
    },
    release() {
      holding = false;
      const due = [...held];
      held.clear();
      for (const [id, callback] of due) ask(id, callback);
    },
  };
})();
`;

interface Frames {
  hold(): void;
  release(): void;
}

type WithFrames = { __frames: Frames };

// Functions handed to the page are sent as their text: each names the hold
// itself.
export const holdFrames = (t: TestPage) => t.page.evaluate(() => (window as unknown as WithFrames).__frames.hold());
export const releaseFrames = (t: TestPage) => t.page.evaluate(() => (window as unknown as WithFrames).__frames.release());
