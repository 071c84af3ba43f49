// The frame a message body is shown in. It runs no script; the page listens
// inside it (same origin, no scripts) for clicks on links, which never
// navigate the frame but are handed to `onLink`. The frame grows to its
// content's height, so that the reader scrolls as one column.

import { useEffect, useRef } from 'preact/hooks';
import { FRAME_SANDBOX, FRAME_TITLE, linkOf } from './frame';

interface Props {
  doc: string;
  onLink: (url: string) => void;
  class?: string;
}

export function MessageFrame({ doc, onLink, class: extra }: Props) {
  const frame = useRef<HTMLIFrameElement>(null);
  const linkHandler = useRef(onLink);
  linkHandler.current = onLink;

  useEffect(() => {
    const el = frame.current;
    if (!el) return;
    let detach = () => {};
    const fit = () => {
      const root = el.contentDocument?.documentElement;
      // The root's own box, not the viewport: it shrinks when the text gets
      // wider.
      if (!root) return;
      const height = `${Math.max(80, Math.ceil(root.getBoundingClientRect().height))}px`;
      if (el.style.height !== height) el.style.height = height;
    };
    const attach = () => {
      detach();
      const inner = el.contentDocument;
      if (!inner) return;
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
      inner.addEventListener('click', onClick, true);
      inner.addEventListener('auxclick', onAux, true);
      inner.addEventListener('submit', onSubmit, true);
      inner.addEventListener('load', fit, true);
      fit();
      detach = () => {
        inner.removeEventListener('click', onClick, true);
        inner.removeEventListener('auxclick', onAux, true);
        inner.removeEventListener('submit', onSubmit, true);
        inner.removeEventListener('load', fit, true);
      };
    };
    el.addEventListener('load', attach);
    // A new width is fitted in the next frame, not in the observer's
    // callback: a height set there resizes the very frame the observer
    // watches, whose notification the browser then cannot deliver in the
    // same turn and reports as an error of the page.
    let fitAsked = 0;
    const resize = new ResizeObserver(() => {
      cancelAnimationFrame(fitAsked);
      fitAsked = requestAnimationFrame(fit);
    });
    resize.observe(el);
    return () => {
      el.removeEventListener('load', attach);
      cancelAnimationFrame(fitAsked);
      resize.disconnect();
      detach();
    };
  }, []);

  return (
    <iframe
      ref={frame}
      class={`message-frame ${extra ?? ''}`}
      sandbox={FRAME_SANDBOX}
      title={FRAME_TITLE}
      referrerpolicy="no-referrer"
      srcdoc={doc}
    />
  );
}
