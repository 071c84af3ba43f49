// The frame a message body is shown in. It runs no script; the page listens
// inside it (same origin, no scripts) for clicks on links, which never
// navigate the frame but are handed to `onLink`. The frame grows to its
// content's height, so that the reader scrolls as one column.
//
// The page writes the document into the frame a piece a frame instead of
// handing it over whole: a long message is laid out on the page's own
// thread, and given whole, its first screen waited for a navigation of the
// frame and then for the layout of as much of it as the browser's parser
// took in its first turn (most of a 200 KB newsletter). A small first piece
// shows the top of the message in the frame that shows its header; each
// later piece is parsed and laid out in a frame of its own.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { FRAME_SANDBOX, FRAME_TITLE, linkOf } from './frame';

interface Props {
  doc: string;
  onLink: (url: string) => void;
  class?: string;
}

// What the first frame takes of the document (code units): a screen of most
// mail, little enough to be laid out at once.
export const FIRST_PIECE = 8 * 1024;
// What each later frame takes.
export const LATER_PIECE = 32 * 1024;

// Where a piece that starts at `from` ends: right after a '>' at or past
// `from + size`, so that no piece ends inside a tag or a character's pair of
// code units (the parser would take either across pieces, but the layout of
// the frame in between would show half an element).
export function pieceEnd(doc: string, from: number, size: number): number {
  if (from + size >= doc.length) return doc.length;
  const at = doc.indexOf('>', from + size - 1);
  return at < 0 ? doc.length : at + 1;
}

export function MessageFrame({ doc, onLink, class: extra }: Props) {
  const frame = useRef<HTMLIFrameElement>(null);
  const linkHandler = useRef(onLink);
  linkHandler.current = onLink;

  // The height follows the content: after each piece, as the frame's width
  // changes, and as images in the frame load.
  useLayoutEffect(() => {
    const el = frame.current;
    if (!el) return;
    // A new width is fitted in the next frame, not in the observer's
    // callback: a height set there resizes the very frame the observer
    // watches, whose notification the browser then cannot deliver in the
    // same turn and reports as an error of the page.
    let fitAsked = 0;
    const resize = new ResizeObserver(() => {
      cancelAnimationFrame(fitAsked);
      fitAsked = requestAnimationFrame(() => fitFrame(el));
    });
    resize.observe(el);
    return () => {
      cancelAnimationFrame(fitAsked);
      resize.disconnect();
    };
  }, []);

  useLayoutEffect(() => {
    const el = frame.current;
    const inner = el?.contentDocument;
    if (!el || !inner) return;
    // Opening the document again drops every listener on it and its window.
    inner.open();
    const onClick = (e: MouseEvent) => {
      const { anchor, url } = linkOf(e.target);
      if (!anchor) return;
      // No anchor navigates the frame, whatever its address.
      e.preventDefault();
      e.stopPropagation();
      if (url) linkHandler.current(url);
    };
    const onAux = (e: MouseEvent) => {
      if (e.button === 1) onClick(e);
    };
    const onSubmit = (e: Event) => e.preventDefault();
    const fit = () => fitFrame(el);
    inner.addEventListener('click', onClick, true);
    inner.addEventListener('auxclick', onAux, true);
    inner.addEventListener('submit', onSubmit, true);
    inner.addEventListener('load', fit, true);

    let at = 0;
    let frameAsked = 0;
    let stopped = false;
    // The next piece is written once the frame showing this one is painted:
    // a task posted from an animation callback runs after that frame.
    const after = new MessageChannel();
    after.port1.onmessage = () => {
      if (!stopped) write(LATER_PIECE);
    };
    const write = (size: number) => {
      const end = pieceEnd(doc, at, size);
      inner.write(doc.slice(at, end));
      at = end;
      if (at < doc.length) frameAsked = requestAnimationFrame(() => after.port2.postMessage(null));
      else inner.close();
      // The layout this reads is the one the coming frame paints.
      fit();
    };
    write(FIRST_PIECE);
    return () => {
      stopped = true;
      cancelAnimationFrame(frameAsked);
      after.port1.close();
      inner.removeEventListener('click', onClick, true);
      inner.removeEventListener('auxclick', onAux, true);
      inner.removeEventListener('submit', onSubmit, true);
      inner.removeEventListener('load', fit, true);
    };
  }, [doc]);

  return (
    <iframe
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
