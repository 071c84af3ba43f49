// The documents a message is shown in, and what the views read from a
// message's sanitised HTML: its held-back remote images and tracking pixels.
//
// The frame that shows a message runs no script at all: its sandbox allows
// nothing but the page's own origin (so that the page can write the document
// into it and measure it), and its policy forbids scripts, every request but
// inline images and cached images, and every other source. One miss of the
// sanitiser therefore runs nothing and fetches nothing.
//
// Links: the engine runs no listener of the page inside a frame that may not
// run scripts, so a click is seen where it ends, as a navigation of the
// frame. Every link of a message navigates the frame itself (never the window
// or a new one); the window refuses that navigation and tells its page
// ("external-nav-blocked" with the address), which asks the user before
// anything is opened.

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

const ATTRIBUTE = /\s+([^\s=/>]+)(?:\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))?/g;
const FOLLOWED = /^(?:https?:|mailto:)/i;

function unquoted(value: string): string {
  return /^["']/.test(value) ? value.slice(1, -1) : value;
}

// In every anchor and area start tag the address a click stands for (its
// href, else the data-jurl the text view marks addresses with) becomes its
// href when it is a web or mail address, and stays inert otherwise (a
// relative address would load one of the program's pages into the frame);
// any target goes, so that a click navigates the frame and nothing else.
export function neutraliseLinks(html: string): string {
  return html.replace(/<(a|area)\b((?:"[^"]*"|'[^']*'|[^'">])*)>/gi, (_tag, name: string, rest: string) => {
    let url: string | null = null;
    let jurl: string | null = null;
    const kept: string[] = [];
    const tail = rest.replace(ATTRIBUTE, (whole, attribute: string, value: string | undefined) => {
      const lower = attribute.toLowerCase();
      if (lower === 'href') url ??= value ?? '""';
      else if (lower === 'data-jurl') jurl ??= value ?? '""';
      else if (lower !== 'target') kept.push(whole);
      return '';
    });
    const address = url ?? jurl;
    if (address !== null) {
      const followed = FOLLOWED.test(decodeAttribute(unquoted(address)).trim());
      kept.push(` ${followed ? 'href' : 'data-jurl'}=${address}`);
    }
    return `<${name}${kept.join('')}${tail.trim() === '/' ? '/' : ''}>`;
  });
}

// The HTML view's whole document.
export function htmlFrameDocument(html: string, theme: Theme): string {
  return `<!DOCTYPE html><html><head><meta charset="utf-8">${htmlFrameHead(theme)}</head><body>${neutraliseLinks(html)}</body></html>`;
}

const POLICY_META =
  /<meta\b(?:"[^"]*"|'[^']*'|[^'">])*?\bhttp-equiv\s*=\s*(["']?)content-security-policy\1(?:"[^"]*"|'[^']*'|[^'">])*>/gi;

// The plain view: the back end's text page with the theme's colours and the
// frame's policy put right after its first "<head>", in place of the page's
// own policy. The frame's document is written again for every message, and
// WebKit keeps every policy a document was given across those writes: the
// text page's narrower one (no cached images) would still refuse the images
// of the next HTML view in the same frame.
export function preparePlainPage(plainHtml: string, theme: Theme): string {
  const inserted = policyMeta + themeStyle(theme);
  const own = plainHtml.replace(POLICY_META, '');
  const at = own.toLowerCase().indexOf('<head>');
  const page = at < 0 ? inserted + own : own.slice(0, at + 6) + inserted + own.slice(at + 6);
  return neutraliseLinks(page);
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

export const isWebUrl = (url: unknown): url is string => typeof url === 'string' && /^https?:\/\//i.test(url.trim());
