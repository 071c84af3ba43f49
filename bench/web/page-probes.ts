// What the mail budgets run inside the page, the same in both engines:
// Chromium gets these functions through playwright, the program's WebKitGTK
// through WebKitWebDriver. Each is self-contained (it runs in the page, away
// from this module) and times with the page's own clock; the moments it
// answers are on the wall clock (performance.timeOrigin + now, in ms), so
// that the bench can place them against what it samples from outside.

// What the page waits for: the list's rows; the message's first screen (its
// heading is in the frame); the whole message (its last link is in the
// frame and the frame has loaded).
export type Ready = 'rows' | 'reader-first' | 'reader-whole';

export interface ReadyTimes {
  // For each of the awaited states, ms from the release of the answers to
  // the end of the painting of the frame that shows it.
  times: number[];
  // The release and each state's moment, wall clock ms.
  released: number;
  marks: number[];
}

// In the page: holds the answers to the commands `cmds` of the program's
// bridge until `release`, as the bridge fake holds its answers in Chromium.
// The program's bridge hands each answer to the page as an "orvan:reply"
// event on the document, and each call goes out as an "orvan:call" event
// naming its command; a listener on the window sees both first and keeps
// the replies of the commands asked for, to dispatch them again when they
// are let go. Installed once a page; later calls only arm other commands.
export function holdAnswers(cmds: string[]): void {
  interface Detail {
    id: number;
    cmd?: string | undefined;
    ok?: boolean | undefined;
    text?: string | undefined;
  }
  interface Hold {
    arm(cmds: string[]): void;
    held(cmd: string): number;
    release(cmd: string): void;
  }
  const w = window as unknown as { __benchHold?: Hold };
  if (w.__benchHold) {
    w.__benchHold.arm(cmds);
    return;
  }
  let armed = new Set<string>();
  const calls = new Map<number, string>();
  const held = new Map<string, Detail[]>();
  let releasing = false;
  window.addEventListener(
    'orvan:call',
    (e) => {
      const d = (e as CustomEvent<Detail>).detail;
      if (d && typeof d.id === 'number' && typeof d.cmd === 'string' && armed.has(d.cmd)) calls.set(d.id, d.cmd);
    },
    true,
  );
  window.addEventListener(
    'orvan:reply',
    (e) => {
      const d = (e as CustomEvent<Detail>).detail;
      const cmd = d && !releasing ? calls.get(d.id) : undefined;
      if (cmd === undefined) return;
      calls.delete(d.id);
      e.stopImmediatePropagation();
      held.set(cmd, [...(held.get(cmd) ?? []), { id: d.id, ok: d.ok, text: d.text }]);
    },
    true,
  );
  w.__benchHold = {
    arm(next) {
      armed = new Set(next);
    },
    held: (cmd) => held.get(cmd)?.length ?? 0,
    release(cmd) {
      const replies = held.get(cmd) ?? [];
      held.delete(cmd);
      armed.delete(cmd);
      releasing = true;
      try {
        for (const detail of replies) document.dispatchEvent(new CustomEvent('orvan:reply', { detail }));
      } finally {
        releasing = false;
      }
    },
  };
  w.__benchHold.arm(cmds);
}

// In the page: resolves once an answer to each of `cmds` is held.
export function answersHeld(cmds: string[]): Promise<void> {
  const hold = (window as unknown as { __benchHold: { held(cmd: string): number } }).__benchHold;
  return new Promise((resolve) => {
    const check = () => (cmds.every((c) => hold.held(c) > 0) ? resolve() : setTimeout(check, 5));
    check();
  });
}

// In the page: lets the held answers of `cmds` go (the bridge fake's in
// Chromium, the program's through holdAnswers) and answers, for each of
// `ready` in turn, the time until it is in the document and the frame
// showing it has been painted (a task posted from a frame's animation
// callback runs once that frame's painting is done).
export function releaseAndWait([cmds, ready]: [string[], Ready[]]): Promise<ReadyTimes> {
  const wall = () => performance.timeOrigin + performance.now();
  return new Promise((resolve) => {
    const shown = (what: Ready) => {
      if (what === 'rows') return document.querySelectorAll('.tl-row').length > 10;
      const doc = document.querySelector<HTMLIFrameElement>('iframe.message-frame')?.contentDocument;
      if (!doc) return false;
      if (what === 'reader-first') return doc.querySelector('h1') !== null;
      // The last link, whether the page keeps its address in href or
      // moves it aside.
      return doc.readyState === 'complete' && doc.querySelector('a[data-jurl$="/unsubscribe"], a[href$="/unsubscribe"]') !== null;
    };
    const times: number[] = [];
    const marks: number[] = [];
    let found = 0;
    let start = 0;
    let released = 0;
    const check = () => {
      for (; found < ready.length && shown(ready[found]!); found++) {
        // Shown in this frame: its painting ends before the posted task runs.
        const at = found;
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          times[at] = performance.now() - start;
          marks[at] = wall();
          // Marks the moment in a trace, for the main thread's time until then.
          console.timeStamp(`ready ${at}`);
          if (times.filter((v) => v !== undefined).length === ready.length) resolve({ times, released, marks });
        };
        channel.port2.postMessage(null);
      }
      if (found < ready.length) requestAnimationFrame(check);
    };
    // The answer goes in a task of its own: the main thread's time is
    // counted from the start of the task the mark is in, and the task this
    // evaluation runs in can hold earlier work (in one trace it had begun a
    // second before, with half a second of the thread's time).
    const release = new MessageChannel();
    release.port1.onmessage = () => {
      start = performance.now();
      released = wall();
      console.timeStamp('release');
      const w = window as unknown as { __fake?: { release(c: string): void }; __benchHold?: { release(c: string): void } };
      for (const cmd of cmds) (w.__fake ?? w.__benchHold)!.release(cmd);
      requestAnimationFrame(check);
    };
    release.port2.postMessage(null);
  });
}

// In the page: the time from an animation callback to the end of that
// frame's painting with nothing to do: the machine's floor under the
// figures above.
export function idleFrame(): Promise<number> {
  return new Promise((resolve) =>
    requestAnimationFrame(() => {
      const start = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve(performance.now() - start);
      };
      channel.port2.postMessage(null);
    }),
  );
}

export interface ScrollFrames {
  // Each frame's work, ms: from its scroll event until its painting is done.
  costs: number[];
  // The same frames' start and end, wall clock ms.
  spans: [number, number][];
}

// In the page: scrolls the list from top to bottom and back in steps of
// 120 px, one step a frame, and answers each frame's work: from
// its scroll event until its painting is done. The bench reads nothing of
// the layout while it scrolls (the number of steps comes from one reading
// before): a read in its animation callback laid the page out there, inside
// the frame it measures, and a scroll written there did the same once the
// scroll event's rendering had changed the rows. The next step is written
// after the frame is painted, when the layout is clean.
// A step is more than a person's wheel brings in a frame: the program's
// WebKit scrolls a notch by 86 px over some six frames of a smooth scroll
// (watchWheelFrames times those).
export function scrollAndMeasure(): Promise<ScrollFrames> {
  const wall = () => performance.timeOrigin + performance.now();
  return new Promise((resolve) => {
    const el = document.querySelector<HTMLElement>('.tl-scroll')!;
    const STEP = 120;
    const max = el.scrollHeight - el.clientHeight;
    const steps = Math.ceil(max / STEP);
    // Down, up, and a few more up at the top, which scroll nothing.
    const moves = [...Array<number>(steps).fill(STEP), ...Array<number>(steps + 3).fill(-STEP)];
    let top = el.scrollTop;
    const costs: number[] = [];
    const spans: [number, number][] = [];
    let frameStart: number | null = null;
    let frameWall = 0;
    const onScroll = () => {
      if (frameStart === null) {
        frameStart = performance.now();
        frameWall = wall();
      }
    };
    document.addEventListener('scroll', onScroll, { capture: true });
    // Runs after a frame's painting: a task posted from its animation
    // callback.
    const afterPaint = () => {
      if (frameStart !== null) {
        costs.push(performance.now() - frameStart);
        spans.push([frameWall, wall()]);
        frameStart = null;
      }
      const move = moves.shift();
      if (move === undefined) {
        document.removeEventListener('scroll', onScroll, { capture: true });
        channel.port1.close();
        setTimeout(() => resolve({ costs, spans }), 50);
        return;
      }
      top = Math.min(max, Math.max(0, top + move));
      el.scrollTop = top;
      requestAnimationFrame(frame);
    };
    // One channel for all the frames, closed at the end. WebKit keeps a port
    // that has a listener alive while its other end lives, and checks such
    // ports through the network process again and again: with a channel
    // made in each frame and left open, the web process sent it some 10,000
    // messages a second after a few thousand frames, and the main thread's
    // share of that work went into the frames measured.
    const channel = new MessageChannel();
    channel.port1.onmessage = afterPaint;
    const frame = () => channel.port2.postMessage(null);
    requestAnimationFrame(frame);
  });
}

// In the page: its wall clock, ms.
export function pageNow(): number {
  return performance.timeOrigin + performance.now();
}

export interface WheelFrames extends ScrollFrames {
  // For each frame a wheel event began: from that event until the frame's
  // painting is done, ms. It includes the wait for the engine's next
  // rendering update, which paces frames to the display (some 8 ms on
  // average at 60 Hz) and during which the page's thread is idle.
  latency: number[];
}

// In the page: from now on, times each frame that scrolls the list, as input
// from outside (a person's wheel at the rows) scrolls it. A frame's work is
// timed as scrollAndMeasure times it: from its first scroll event, which the
// engine sends at the start of its rendering update, until its painting is
// done. A frame that a wheel event began is also timed from that event: what
// a person waits for after a notch. Each animation callback takes the events
// seen so far as its frame's. The frame is painted before anything else runs
// on the thread: the task posted from its callback, an event, or the next
// frame. Frames of a smooth scroll come back to back, and the next one often
// runs before that task. wheelFramesSeen ends it.
export function watchWheelFrames(): void {
  const wall = () => performance.timeOrigin + performance.now();
  const costs: number[] = [];
  const spans: [number, number][] = [];
  const latency: number[] = [];
  interface Start {
    at: number;
    wall: number;
  }
  // The frame being gathered: its first wheel event, if one came before its
  // scroll, and its first scroll event.
  let wheel: Start | null = null;
  let scroll: Start | null = null;
  // Frames since a wheel event without a scroll: a wheel at the end of
  // the list scrolls nothing.
  let waited = 0;
  // A frame whose callback has run and whose painting is not yet known done.
  let painting: { wheel: Start | null; scroll: Start } | null = null;
  const painted = () => {
    if (painting === null) return;
    const now = performance.now();
    costs.push(now - painting.scroll.at);
    spans.push([painting.scroll.wall, wall()]);
    if (painting.wheel !== null) latency.push(now - painting.wheel.at);
    painting = null;
  };
  let on = true;
  const seen = (e: Event) => {
    painted();
    const at = { at: performance.now(), wall: wall() };
    if (e.type === 'scroll') scroll ??= at;
    else if (scroll === null) wheel ??= at;
  };
  const options = { capture: true, passive: true };
  document.addEventListener('wheel', seen, options);
  document.addEventListener('scroll', seen, options);
  const frame = () => {
    painted();
    painting = scroll !== null ? { wheel, scroll } : null;
    // A wheel that has scrolled nothing yet stays with the next frame, whose
    // scroll it asked for, unless it scrolls nothing there either.
    if (scroll !== null || (wheel !== null && ++waited > 1)) {
      wheel = null;
      waited = 0;
    }
    scroll = null;
    if (on) {
      channel.port2.postMessage(null);
      requestAnimationFrame(frame);
    }
  };
  // One channel for all the frames: a channel made in each frame, and left
  // open, made the measure dearer as it went (see scrollAndMeasure).
  const channel = new MessageChannel();
  channel.port1.onmessage = painted;
  requestAnimationFrame(frame);
  (window as unknown as { __wheelFrames: () => WheelFrames }).__wheelFrames = () => {
    on = false;
    channel.port1.close();
    document.removeEventListener('wheel', seen, options);
    document.removeEventListener('scroll', seen, options);
    return { costs, spans, latency };
  };
}

// In the page: ends watchWheelFrames and answers its frames.
export function wheelFramesSeen(): WheelFrames {
  return (window as unknown as { __wheelFrames: () => WheelFrames }).__wheelFrames();
}

// In the page: where the list's rows are on the screen (the middle of the
// scrolling list), the offset the list can scroll to, and where it is.
export function rowsOnScreen(): { x: number; y: number; max: number; top: number } {
  const el = document.querySelector<HTMLElement>('.tl-scroll')!;
  const r = el.getBoundingClientRect();
  return {
    x: Math.round(window.screenX + r.x + r.width / 2),
    y: Math.round(window.screenY + window.outerHeight - window.innerHeight + r.y + r.height / 2),
    max: el.scrollHeight - el.clientHeight,
    top: el.scrollTop,
  };
}
