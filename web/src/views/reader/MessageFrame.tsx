// The frame a message body is shown in. It runs no script, and the engine
// runs no listener of the page inside it either: a click on a link navigates
// the frame, which the window refuses and announces to the page (see
// frame.ts). The frame grows to its content's height, so that the reader
// scrolls as one column.
//
// The page writes the document into the frame in two pieces instead of
// handing it over whole: given whole, its first screen waited for a
// navigation of the frame and then for the layout of as much of it as the
// browser's parser took in its first turn (most of a 200 KB newsletter). A
// small first piece shows the top of the message in the frame that shows its
// header; the rest is parsed and laid out once, in the next frame.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { FRAME_SANDBOX, FRAME_TITLE } from './frame';

interface Props {
  doc: string;
  class?: string;
}

// What the first frame takes of the document (code units): a screen of most
// mail, little enough to be laid out at once.
export const FIRST_PIECE = 8 * 1024;

// How many documents one frame element shows before a new element takes its
// place. WebKit keeps every content-security policy a frame's document was
// given across the writes that replace it; they are all the same policy, but
// each is checked on every load and kept in memory for as long as the
// element lives.
export const DOCUMENTS_PER_FRAME = 64;

// Where a piece that starts at `from` ends: right after a '>' at or past
// `from + size`, so that no piece ends inside a tag or a character's pair of
// code units (the parser would take either across pieces, but the layout of
// the frame in between would show half an element).
export function pieceEnd(doc: string, from: number, size: number): number {
  if (from + size >= doc.length) return doc.length;
  const at = doc.indexOf('>', from + size - 1);
  return at < 0 ? doc.length : at + 1;
}

export function MessageFrame({ doc, class: extra }: Props) {
  const frame = useRef<HTMLIFrameElement>(null);
  const shown = useRef({ doc, count: 1 });
  if (shown.current.doc !== doc) shown.current = { doc, count: shown.current.count + 1 };
  const generation = Math.floor((shown.current.count - 1) / DOCUMENTS_PER_FRAME);

  // The height follows the content: after each piece, as the frame's width
  // changes, and once its images have loaded (the frame element's own load
  // event, which the page hears, unlike any event inside the frame).
  useLayoutEffect(() => {
    const el = frame.current;
    if (!el) return;
    // A new width is fitted in the next frame, not in the observer's
    // callback: a height set there resizes the very frame the observer
    // watches, whose notification the browser then cannot deliver in the
    // same turn and reports as an error of the page.
    let fitAsked = 0;
    const fitSoon = () => {
      cancelAnimationFrame(fitAsked);
      fitAsked = requestAnimationFrame(() => fitFrame(el));
    };
    let width = -1;
    const resize = new ResizeObserver((entries) => {
      const now = entries[entries.length - 1]?.contentRect.width ?? -1;
      // Only a new width changes the content's height; the height is ours.
      if (now === width) return;
      width = now;
      fitSoon();
    });
    resize.observe(el);
    const onLoad = () => fitFrame(el);
    el.addEventListener('load', onLoad);
    return () => {
      cancelAnimationFrame(fitAsked);
      resize.disconnect();
      el.removeEventListener('load', onLoad);
    };
  }, [generation]);

  useLayoutEffect(() => {
    const el = frame.current;
    const inner = el?.contentDocument;
    if (!el || !inner) return;
    inner.open();
    const first = pieceEnd(doc, 0, FIRST_PIECE);
    inner.write(doc.slice(0, first));
    // The layout this reads is the one the coming frame paints.
    fitFrame(el);
    if (first >= doc.length) {
      inner.close();
      return;
    }
    let stopped = false;
    // The rest is written once the frame showing the first piece is painted.
    // A task posted from the next animation callback would run before that
    // painting in WebKit (whose rendering update paints later), which then
    // showed the first screen only with the whole message: the task is
    // posted from the callback of the frame after it.
    const after = new MessageChannel();
    after.port1.onmessage = () => {
      // Closed once used: WebKit checks an open port with a listener through
      // the network process for as long as the message stays shown.
      after.port1.close();
      if (stopped) return;
      inner.write(doc.slice(first));
      inner.close();
      fitFrame(el);
    };
    let frameAsked = requestAnimationFrame(() => {
      frameAsked = requestAnimationFrame(() => after.port2.postMessage(null));
    });
    return () => {
      stopped = true;
      cancelAnimationFrame(frameAsked);
      after.port1.close();
    };
  }, [doc, generation]);

  return (
    <iframe
      key={generation}
      ref={frame}
      class={`message-frame ${extra ?? ''}`}
      sandbox={FRAME_SANDBOX}
      title={FRAME_TITLE}
      referrerpolicy="no-referrer"
    />
  );
}

function fitFrame(el: HTMLIFrameElement): void {
  const root = el.contentDocument?.documentElement;
  // The root's own box, not the viewport: it shrinks when the text gets
  // wider.
  if (!root) return;
  const height = `${Math.max(80, Math.ceil(root.getBoundingClientRect().height))}px`;
  // Set only when it changed, so that a fit does not resize the frame again.
  if (el.style.height !== height) el.style.height = height;
}
