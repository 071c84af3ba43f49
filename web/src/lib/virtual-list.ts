// A Preact hook over the list virtualiser (@tanstack/virtual-core): only the
// rows near the visible part of a scrolling element are rendered, their
// heights measured as they render.
//
// A row's height is taken from the resize observer, which reports it after
// the frame's layout. The virtualiser's own first measurement reads the
// height as the row is attached, which lays the page out again for every row
// that comes into view (most of a list's first screen went to that); here it
// answers the height known so far instead, and the observer corrects it
// before the frame is painted.

import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
  type VirtualizerOptions,
} from '@tanstack/virtual-core';

type ListVirtualizerBase = Virtualizer<HTMLElement, HTMLElement>;

function observedHeight(element: HTMLElement, entry: ResizeObserverEntry | undefined, list: ListVirtualizerBase): number {
  const box = entry?.borderBoxSize?.[0];
  if (box) return Math.round(box.blockSize);
  if (entry) return Math.round(entry.target.getBoundingClientRect().height);
  const index = list.indexFromElement(element);
  return list.measurementsCache[index]?.size ?? list.options.estimateSize(index);
}
import { useLayoutEffect, useReducer, useState } from 'preact/hooks';

export type ListVirtualizer = ListVirtualizerBase;

export type VirtualListOptions = Pick<
  VirtualizerOptions<HTMLElement, HTMLElement>,
  'count' | 'getScrollElement' | 'estimateSize' | 'overscan' | 'getItemKey' | 'scrollMargin'
>;

export function useVirtualList(options: VirtualListOptions): ListVirtualizer {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const full: VirtualizerOptions<HTMLElement, HTMLElement> = {
    ...options,
    scrollToFn: elementScroll,
    observeElementRect,
    observeElementOffset,
    measureElement: observedHeight,
    onChange: () => rerender(0),
  };
  const [virtualizer] = useState(() => new Virtualizer<HTMLElement, HTMLElement>(full));
  virtualizer.setOptions(full);
  useLayoutEffect(() => virtualizer._didMount(), []);
  useLayoutEffect(() => {
    virtualizer._willUpdate();
  });
  return virtualizer;
}
