// The three dictionaries, merged from their areas, and the lookup. Each area
// lives in its own module under areas/, so that texts of different views are
// edited in different files.

import { LANGS, type AreaTexts, type Lang } from './area';
import about from './areas/about';
import advanced from './areas/advanced';
import app from './areas/app';
import attachment from './areas/attachment';
import color from './areas/color';
import common from './areas/common';
import compose from './areas/compose';
import ctx from './areas/ctx';
import err from './areas/err';
import folder from './areas/folder';
import hello from './areas/hello';
import junk from './areas/junk';
import layout from './areas/layout';
import list from './areas/list';
import lock from './areas/lock';
import map from './areas/map';
import mark from './areas/mark';
import master from './areas/master';
import nav from './areas/nav';
import network from './areas/network';
import notify from './areas/notify';
import outbox from './areas/outbox';
import palette from './areas/palette';
import pgp from './areas/pgp';
import reader from './areas/reader';
import rules from './areas/rules';
import settings from './areas/settings';
import sidebar from './areas/sidebar';
import state from './areas/state';
import stats from './areas/stats';
import status from './areas/status';
import sync from './areas/sync';
import time from './areas/time';
import toast from './areas/toast';
import toolbar from './areas/toolbar';
import updater from './areas/updater';
import win from './areas/win';
import wizard from './areas/wizard';

export { LANGS, type Lang } from './area';

// The group name of an area is the first part of each of its keys.
const AREAS = {
  about,
  advanced,
  app,
  attachment,
  color,
  common,
  compose,
  ctx,
  err,
  folder,
  hello,
  junk,
  layout,
  list,
  lock,
  map,
  mark,
  master,
  nav,
  network,
  notify,
  outbox,
  palette,
  pgp,
  reader,
  rules,
  settings,
  sidebar,
  state,
  stats,
  status,
  sync,
  time,
  toast,
  toolbar,
  updater,
  win,
  wizard,
} as const;

type Areas = typeof AREAS;
type EntryOf<A> = A extends AreaTexts<infer K> ? K : never;
export type DictKey = {
  [G in keyof Areas & string]: `${G}.${EntryOf<Areas[G]>}`;
}[keyof Areas & string];

export type Dictionary = Readonly<Record<string, string>>;

function merge(lang: Lang): Dictionary {
  // No prototype: a key such as "constructor" must not find anything.
  const out: Record<string, string> = Object.create(null);
  for (const [group, area] of Object.entries(AREAS) as [string, AreaTexts<string>][])
    for (const [entry, text] of Object.entries(area[lang])) out[`${group}.${entry}`] = text;
  return out;
}

// Each language's dictionary is merged on its first use: a start needs only
// the language it shows in (and "zh", the fallback, which is the default).
const merged: Partial<Record<Lang, Dictionary>> = {};
const dictionary = (lang: Lang): Dictionary => (merged[lang] ??= merge(lang));

export const DICTIONARIES: Readonly<Record<Lang, Dictionary>> = Object.defineProperties(
  {} as Record<Lang, Dictionary>,
  Object.fromEntries(LANGS.map((lang) => [lang, { get: () => dictionary(lang), enumerable: true }])),
);

export function isLang(value: unknown): value is Lang {
  return typeof value === 'string' && (LANGS as readonly string[]).includes(value);
}

export type Params = Readonly<Record<string, string | number | boolean | null | undefined>>;

// The key's text in the language, else in "zh", else the key itself; then
// every {name} of a given parameter is replaced by its value as text.
export function translate(lang: string, key: string, params?: Params): string {
  const own = isLang(lang) ? dictionary(lang)[key] : undefined;
  let text = own ?? dictionary('zh')[key] ?? key;
  if (params)
    for (const [name, value] of Object.entries(params)) text = text.split(`{${name}}`).join(String(value));
  return text;
}

export type Translate = (key: DictKey, params?: Params) => string;

export function translator(lang: Lang): Translate {
  return (key, params) => translate(lang, key, params);
}
