// The documents a message is shown in, and what the views read from a
// message's sanitised HTML: its held-back remote images and tracking pixels.
//
// The frame that shows a message runs no script at all: its sandbox allows
// nothing but the page's own origin (so that the page can listen for link
// clicks inside it), and its policy forbids scripts, every request but
// inline images and cached images, and every other source. One miss of the
// sanitiser therefore runs nothing and fetches nothing.

import type { Theme } from '../../lib/storage';
import { themeProperties } from '../../lib/theme';

export const FRAME_SANDBOX = 'allow-same-origin';
export const FRAME_TITLE = 'mail body';
export const IMAGE_SCHEME = 'orvan-img://cache/';
export const FRAME_POLICY =
  "default-src 'none'; img-src data: orvan-img:; style-src 'unsafe-inline'; script-src 'none'; form-action 'none'";

const policyMeta = `<meta http-equiv="Content-Security-Policy" content="${FRAME_POLICY}">`;

function colours(theme: Theme) {
  const p = themeProperties(theme);
  return { text: p['--c-text']!, primary: p['--c-primary']!, hover: p['--c-primary-hover']! };
}

export function themeStyle(theme: Theme): string {
  return `<style>html,body{color:${colours(theme).text};background:transparent}</style>`;
}

export function htmlFrameHead(theme: Theme): string {
  const c = colours(theme);
  return (
    policyMeta +
    themeStyle(theme) +
    `<style>a{color:${c.primary};text-decoration:underline;text-underline-offset:2px;cursor:pointer}` +
    `a:hover{color:${c.hover};text-decoration:none}a:active{opacity:.8}` +
    'img{max-width:100%;height:auto}body{margin:12px;font-family:"Segoe UI","Microsoft YaHei","Noto Sans CJK SC",sans-serif;font-size:14px;line-height:1.6;overflow-wrap:break-word}</style>'
  );
}

// In every anchor start tag the first href becomes data-jurl, so that no
// anchor can navigate the frame; the page reads the address on a click.
export function neutraliseLinks(html: string): string {
  return html.replace(/<a\b[^>]*>/gi, (tag) => tag.replace(/(\s)href(\s*=)/i, '$1data-jurl$2'));
}

// The HTML view's whole document.
export function htmlFrameDocument(html: string, theme: Theme): string {
  return `<!DOCTYPE html><html><head><meta charset="utf-8">${htmlFrameHead(theme)}</head><body>${neutraliseLinks(html)}</body></html>`;
}

// The plain view: the back end's text page with the theme's colours (and
// the frame's policy) put right after its first "<head>".
export function preparePlainPage(plainHtml: string, theme: Theme): string {
  const inserted = policyMeta + themeStyle(theme);
  const at = plainHtml.toLowerCase().indexOf('<head>');
  if (at < 0) return inserted + plainHtml;
  return plainHtml.slice(0, at + 6) + inserted + plainHtml.slice(at + 6);
}

// The most of a body that is shown, in UTF-16 code units. The frame lays its
// document out on the page's own thread, so a body of many megabytes would
// hold the whole window still for seconds; what lies beyond is left out and
// the view says so. Cut inside a tag, the rest is dropped by the parser of a
// frame that runs nothing and loads nothing.
export const BODY_SHOWN_CHARS = 1 << 20;

export function shownPart(text: string): { text: string; cut: boolean } {
  return text.length <= BODY_SHOWN_CHARS ? { text, cut: false } : { text: text.slice(0, BODY_SHOWN_CHARS), cut: true };
}

const HELD_BACK = /data-jurl\s*=\s*"([^"]*)"/gi;

export function hasBlockedImages(safeHtml: string | null | undefined): boolean {
  return typeof safeHtml === 'string' && safeHtml !== '' && /data-jurl\s*=\s*"/i.test(safeHtml);
}

// Remote images held back, and those among them that are tracking pixels:
// a width or height of 0 or 1, as an attribute or in the style.
export function countImages(safeHtml: string | null | undefined): { remote: number; pixels: number } {
  let remote = 0;
  let pixels = 0;
  if (typeof safeHtml !== 'string') return { remote, pixels };
  for (const [tag] of safeHtml.matchAll(/<img\b[^>]*>/gi)) {
    if (!/data-jurl\s*=\s*"/i.test(tag)) continue;
    remote++;
    const byAttribute = /\s(?:width|height)\s*=\s*["']?\s*[01]\b/i.test(tag);
    const byStyle = /\sstyle\s*=\s*"[^"]*\b(?:width|height)\s*:\s*[01](?:px)?\b/i.test(tag);
    if (byAttribute || byStyle) pixels++;
  }
  return { remote, pixels };
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

// An attribute's text as the address it stands for.
export function decodeAttribute(value: string): string {
  return value.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name: string) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

const KEY = /^[0-9a-f]{64}$/;

// Fetches the held-back images one after another; each image whose fetch
// answers a cache key gets a source in the image cache, the others stay
// held back.
export async function rewriteImages(html: string, fetch: (url: string) => Promise<string | null>): Promise<string> {
  const held = [...html.matchAll(HELD_BACK)].map((m) => ({ whole: m[0], url: decodeAttribute(m[1]!) }));
  let out = html;
  let from = 0;
  for (const { whole, url } of held) {
    let key: string | null = null;
    try {
      key = await fetch(url);
    } catch {
      key = null;
    }
    const at = out.indexOf(whole, from);
    if (at < 0) continue;
    if (key === null || !KEY.test(key)) {
      from = at + whole.length;
      continue;
    }
    const src = `src="${IMAGE_SCHEME}${key}"`;
    out = out.slice(0, at) + src + out.slice(at + whole.length);
    from = at + src.length;
  }
  return out;
}

// The address a click inside the frame stands for: the nearest anchor's
// data-jurl, else its href.
export function linkOf(target: EventTarget | null): { anchor: Element | null; url: string | null } {
  // The target lives in the frame's document, another realm: no instanceof.
  const node = target as { nodeType?: unknown; parentElement?: Element | null } | null;
  const el = node && node.nodeType === 1 ? (node as unknown as Element) : (node?.parentElement ?? null);
  const anchor = el?.closest('a, area') ?? null;
  const url = anchor?.getAttribute('data-jurl') ?? anchor?.getAttribute('href') ?? null;
  return { anchor, url };
}

export const isWebUrl = (url: unknown): url is string => typeof url === 'string' && /^https?:\/\//i.test(url.trim());
