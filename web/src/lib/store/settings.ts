// The UI settings kept in "ui-config.json". Each is one row of UI_SETTINGS:
// its key in the file, its default, and the check a stored value must pass
// to replace the default. The settings' type, the defaults, the reading of
// the file and the document a save writes all come from that table, so a
// setting is added in one place. The back end keeps keys of its own in the
// same file (credMode, helloUnlock, windowState) across a page save; the
// page sends helloUnlock and credMode only with the save that changes them.

export type ReaderLayout = 'right' | 'bottom' | 'list';

export interface ThreadColWidths {
  from: number;
  time: number;
  size: number;
}

export interface UpdateCheckUnits {
  hour: number;
  day: number;
  week: number;
  month: number;
  year: number;
}

// The buttons the toolbar shows on a first start. The toolbar's own table
// checks that each is one of its buttons.
export const DEFAULT_TOOLBAR = ['receiveAll', 'compose', 'reply', 'forward', 'delete', 'junk'] as const;

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const inRange = (v: unknown, lo: number, hi: number): v is number =>
  typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi;
const oneOf = <V>(v: unknown, allowed: readonly V[]): v is V => allowed.includes(v as V);

// A number, or a text that reads whole as one; anything else is NaN.
function toNumber(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v.trim() !== '') return Number(v);
  return Number.NaN;
}

function readColWidths(v: unknown): ThreadColWidths | undefined {
  if (!isObject(v)) return undefined;
  const from = toNumber(v.from);
  const time = toNumber(v.time);
  const size = toNumber(v.size);
  if (![from, time, size].every(Number.isFinite)) return undefined;
  if (from < 140 || time < 72 || size < 56) return undefined;
  return { from, time, size };
}

function readSummaryOn(v: unknown): Record<string, boolean> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, boolean> = {};
  for (const [key, value] of Object.entries(v))
    if (key.trim() !== '' && Number.isFinite(Number(key)) && isBool(value)) out[key] = value;
  return out;
}

// Each of the five rounds to a finite number of at least 0; the hour counts
// only as 6 or 12.
export function normalizeUnits(v: Record<string, unknown>, requireAll: boolean): UpdateCheckUnits | undefined {
  const names = ['hour', 'day', 'week', 'month', 'year'] as const;
  const out = { hour: 0, day: 0, week: 0, month: 0, year: 0 };
  for (const name of names) {
    const n = Math.round(toNumber(v[name]));
    if (!Number.isFinite(n)) {
      if (requireAll) return undefined;
      continue;
    }
    out[name] = Math.max(0, n);
  }
  if (out.hour !== 6 && out.hour !== 12) out.hour = 0;
  return out;
}

export function intervalHours(units: UpdateCheckUnits): number {
  const sum = units.hour + 24 * units.day + 168 * units.week + 720 * units.month + 8760 * units.year;
  return clampHours(sum === 0 ? 24 : sum);
}

export function clampHours(h: number): number {
  const n = Math.round(h);
  if (!Number.isFinite(n)) return 24;
  return Math.min(8760, Math.max(1, n));
}

// One setting: its key in the file, its value while the file has none that
// passes, and the check that reads a stored value (undefined: refused). The
// value's type is the check's: a default of another type does not compile.
export interface Setting<Key extends string, T> {
  readonly key: Key;
  readonly fallback: T;
  readonly read: (stored: unknown) => T | undefined;
}

export const setting = <Key extends string, T>(
  key: Key,
  fallback: NoInfer<T>,
  read: (stored: unknown) => T | undefined,
): Setting<Key, T> => ({ key, fallback, read });

const bool = (v: unknown): boolean | undefined => (isBool(v) ? v : undefined);
const numberIn =
  (lo: number, hi: number) =>
  (v: unknown): number | undefined =>
    inRange(v, lo, hi) ? v : undefined;
const numberOf =
  (allowed: readonly number[]) =>
  (v: unknown): number | undefined =>
    oneOf(v, allowed) ? v : undefined;
const texts =
  (keep: (text: string) => boolean) =>
  (v: unknown): string[] | undefined =>
    Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && keep(x)) : undefined;

function readIntervalHours(v: unknown): number | undefined {
  if (typeof v !== 'number' || !Number.isFinite(v)) return undefined;
  const h = Math.round(v);
  return h >= 1 && h <= 8760 ? h : undefined;
}

// Field in the store: key in the file, default, check.
export const UI_SETTINGS = {
  // The ids as stored: one the toolbar does not know is kept and not shown.
  toolbar: setting('buttons', [...DEFAULT_TOOLBAR], texts(() => true)),
  attPerPage: setting('attPerPage', 10, numberOf([10, 20, 50])),
  threadPerPage: setting('threadPerPage', 20, numberOf([20, 50, 100])),
  sidebarWidth: setting('sidebarWidth', 232, numberIn(160, 480)),
  sidebarCollapsed: setting('sidebarCollapsed', false, bool),
  readerLayout: setting('readerLayout', 'right', (v): ReaderLayout | undefined =>
    oneOf(v, ['right', 'bottom', 'list'] as const) ? v : undefined,
  ),
  readerCollapsed: setting('readerCollapsed', false, bool),
  readerWidth: setting('readerWidth', 460, numberIn(320, 900)),
  readerHeight: setting('readerHeight', 300, numberIn(240, 720)),
  threadColWidths: setting('threadColWidths', { from: 170, time: 110, size: 84 }, readColWidths),
  summaryOn: setting('summaryOn', {}, readSummaryOn),
  updateCheckIntervalHours: setting('updateCheckIntervalHours', 24, readIntervalHours),
  updateCheckUnits: setting('updateCheckUnits', { hour: 0, day: 1, week: 0, month: 0, year: 0 }, (v) =>
    isObject(v) ? normalizeUnits(v, true) : undefined,
  ),
  imgDomains: setting('imgDomains', [], texts((d) => d !== '')),
  plainTextRead: setting('plainTextRead', false, bool),
  markReadOnOpen: setting('markReadOnOpen', true, bool),
  notifyOn: setting('notifyOn', true, bool),
} as const;

type Table = typeof UI_SETTINGS;
export type UiField = keyof Table;
export type UiSettings = { -readonly [F in UiField]: Table[F]['fallback'] };
export type UiPatch = { [F in UiField as Table[F]['key']]?: UiSettings[F] } & {
  // Sent only by the presence switch, for the unlock window of the next start.
  helloUnlock?: boolean;
  // Sent only by the two switches of the master-password card: to the
  // in-memory store from the default mode, and back. The back end refuses
  // any other change of the mode from a page.
  credMode?: 'ephemeral' | 'dpapi';
};

// Object.keys types its answer as string[]; these are the table's own.
const UI_FIELDS = Object.keys(UI_SETTINGS) as UiField[];

export function defaultUiSettings(): UiSettings {
  // Copies: a default object is never shared between two stores.
  return Object.fromEntries(UI_FIELDS.map((f) => [f, structuredClone(UI_SETTINGS[f].fallback)])) as UiSettings;
}

// The save of one setting: its key in the file with the value.
export function patchOf<F extends UiField>(field: F, value: UiSettings[F]): UiPatch {
  return { [UI_SETTINGS[field].key]: value };
}

// The settings of a stored document that pass their checks; the others keep
// their defaults. Any other input (not an object, an array) gives nothing.
export function readUiSettings(doc: unknown): Partial<UiSettings> {
  if (!isObject(doc)) return {};
  const out: Partial<Record<UiField, unknown>> = {};
  for (const field of UI_FIELDS) {
    const { key, read } = UI_SETTINGS[field];
    const value = read(doc[key]);
    if (value !== undefined) out[field] = value;
  }
  return out as Partial<UiSettings>;
}

// The text ui_config_get answered: empty or "null" means no file yet.
export function parseUiConfigText(text: unknown): Partial<UiSettings> {
  if (typeof text !== 'string' || text === '' || text === 'null') return {};
  try {
    return readUiSettings(JSON.parse(text));
  } catch {
    return {};
  }
}

// The whole set of the page's keys as they stand in `s` (the store, or the
// settings alone), with the patch laid over.
export function uiSettingsDocument(s: UiSettings, patch: UiPatch): Record<string, unknown> {
  const doc: Record<string, unknown> = { version: 1 };
  for (const field of UI_FIELDS) doc[UI_SETTINGS[field].key] = s[field];
  return { ...doc, ...patch };
}
