// The thread list's columns: their minimums, the widths a divider drag
// gives, and fitting a column to the widest text of the page.

import type { ThreadColWidths } from '../../lib/store/settings';

export const CHECK_COL = 22;
export const MIN_COL = { from: 140, time: 72, size: 56 } as const;
export const MIN_SUBJECT = 240;
export const MIN_CONTENT = 560;
export const FIT_FONT = '14px "Segoe UI", "Microsoft YaHei", sans-serif';
export const FIT_PADDING = 30;
export const SAVE_DELAY_MS = 120;

export type Column = keyof ThreadColWidths;

// The width a divider drag gives, from the pointer and the list's edges.
export function dragWidth(
  column: Column,
  x: number,
  list: { left: number; right: number },
  check: number,
  widths: ThreadColWidths,
): number {
  const raw =
    column === 'from'
      ? x - list.left - check - 15
      : column === 'time'
        ? list.right - 15 - widths.size - x
        : list.right - 5 - x;
  return Math.max(MIN_COL[column], Math.round(raw));
}

let canvas: CanvasRenderingContext2D | null | undefined;

export function textWidth(text: string): number {
  if (canvas === undefined) canvas = document.createElement('canvas').getContext('2d');
  if (!canvas) return text.length * 8;
  canvas.font = FIT_FONT;
  return canvas.measureText(text).width;
}

// The widest of the texts plus the padding, rounded up, at least the minimum.
export function fitWidth(column: Column, texts: readonly string[], measure: (t: string) => number = textWidth): number {
  const widest = texts.reduce((w, t) => Math.max(w, measure(t)), 0);
  return Math.max(MIN_COL[column], Math.ceil(widest + FIT_PADDING));
}

export function gridTemplate(check: number, w: ThreadColWidths): string {
  return `${check}px minmax(${MIN_COL.from}px, ${Math.max(MIN_COL.from, w.from)}px) minmax(${MIN_SUBJECT}px, 1fr) ${w.time}px ${w.size}px`;
}
