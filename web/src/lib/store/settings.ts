// The UI settings kept in "ui-config.json": their defaults, the check each
// stored value must pass to replace its default, and the document a save
// writes. The back end keeps keys of its own in the same file (credMode,
// helloUnlock, windowState) across a page save; the page sends helloUnlock
// and credMode only with the save that changes them.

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

export interface UiSettings {
  toolbar: string[];
  attPerPage: number;
  threadPerPage: number;
  sidebarWidth: number;
  sidebarCollapsed: boolean;
  readerLayout: ReaderLayout;
  readerCollapsed: boolean;
  readerWidth: number;
  readerHeight: number;
  threadColWidths: ThreadColWidths;
  summaryOn: Record<string, boolean>;
  updateCheckIntervalHours: number;
  updateCheckUnits: UpdateCheckUnits;
  imgDomains: string[];
  plainTextRead: boolean;
  markReadOnOpen: boolean;
  notifyOn: boolean;
}

export const TOOLBAR_IDS: readonly string[] = [
  'receive', 'receiveAll', 'compose', 'reply', 'replyAll', 'forward', 'delete', 'junk',
  'searchFocus', 'send', 'print', 'moveTo', 'starred', 'markRead', 'markUnread',
];

export const DEFAULT_TOOLBAR: readonly string[] = ['receiveAll', 'compose', 'reply', 'forward', 'delete', 'junk'];

export function defaultUiSettings(): UiSettings {
  return {
    toolbar: [...DEFAULT_TOOLBAR],
    attPerPage: 10,
    threadPerPage: 20,
    sidebarWidth: 232,
    sidebarCollapsed: false,
    readerLayout: 'right',
    readerCollapsed: false,
    readerWidth: 460,
    readerHeight: 300,
    threadColWidths: { from: 170, time: 110, size: 84 },
    summaryOn: {},
    updateCheckIntervalHours: 24,
    updateCheckUnits: { hour: 0, day: 1, week: 0, month: 0, year: 0 },
    imgDomains: [],
    plainTextRead: false,
    markReadOnOpen: true,
    notifyOn: true,
  };
}

// The key each setting has in the file, where it differs from the field.
export type UiSettingKey = Exclude<keyof UiSettings, 'toolbar'> | 'buttons';
export type UiPatch = Partial<{ [K in UiSettingKey]: K extends 'buttons' ? string[] : UiSettings[Exclude<K, 'buttons'>] }> & {
  // Sent only by the presence switch, for the unlock window of the next start.
  helloUnlock?: boolean;
  // Sent only by the two switches of the master-password card: to the
  // in-memory store from the default mode, and back. The back end refuses
  // any other change of the mode from a page.
  credMode?: 'ephemeral' | 'dpapi';
};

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

// The settings of a stored document that pass their checks; the others keep
// their defaults. Any other input (not an object, an array) gives nothing.
export function readUiSettings(doc: unknown): Partial<UiSettings> {
  if (!isObject(doc)) return {};
  const out: Partial<UiSettings> = {};
  const v = doc;
  if (Array.isArray(v.buttons)) out.toolbar = v.buttons.filter((b): b is string => typeof b === 'string');
  if (oneOf(v.attPerPage, [10, 20, 50])) out.attPerPage = v.attPerPage;
  if (oneOf(v.threadPerPage, [20, 50, 100])) out.threadPerPage = v.threadPerPage;
  if (inRange(v.sidebarWidth, 160, 480)) out.sidebarWidth = v.sidebarWidth;
  if (isBool(v.sidebarCollapsed)) out.sidebarCollapsed = v.sidebarCollapsed;
  if (oneOf(v.readerLayout, ['right', 'bottom', 'list'] as const)) out.readerLayout = v.readerLayout;
  if (isBool(v.readerCollapsed)) out.readerCollapsed = v.readerCollapsed;
  if (inRange(v.readerWidth, 320, 900)) out.readerWidth = v.readerWidth;
  if (inRange(v.readerHeight, 240, 720)) out.readerHeight = v.readerHeight;
  const cols = readColWidths(v.threadColWidths);
  if (cols) out.threadColWidths = cols;
  const summary = readSummaryOn(v.summaryOn);
  if (summary) out.summaryOn = summary;
  if (typeof v.updateCheckIntervalHours === 'number' && Number.isFinite(v.updateCheckIntervalHours)) {
    const h = Math.round(v.updateCheckIntervalHours);
    if (h >= 1 && h <= 8760) out.updateCheckIntervalHours = h;
  }
  if (isObject(v.updateCheckUnits)) {
    const units = normalizeUnits(v.updateCheckUnits, true);
    if (units) out.updateCheckUnits = units;
  }
  if (Array.isArray(v.imgDomains))
    out.imgDomains = v.imgDomains.filter((d): d is string => typeof d === 'string' && d !== '');
  if (isBool(v.plainTextRead)) out.plainTextRead = v.plainTextRead;
  if (isBool(v.markReadOnOpen)) out.markReadOnOpen = v.markReadOnOpen;
  if (isBool(v.notifyOn)) out.notifyOn = v.notifyOn;
  return out;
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

// The whole set of the page's keys as they stand, with the patch laid over.
export function uiSettingsDocument(s: UiSettings, patch: UiPatch): Record<string, unknown> {
  return {
    version: 1,
    buttons: s.toolbar,
    attPerPage: s.attPerPage,
    threadPerPage: s.threadPerPage,
    sidebarWidth: s.sidebarWidth,
    sidebarCollapsed: s.sidebarCollapsed,
    readerLayout: s.readerLayout,
    readerCollapsed: s.readerCollapsed,
    readerWidth: s.readerWidth,
    readerHeight: s.readerHeight,
    threadColWidths: s.threadColWidths,
    summaryOn: s.summaryOn,
    updateCheckIntervalHours: s.updateCheckIntervalHours,
    updateCheckUnits: s.updateCheckUnits,
    imgDomains: s.imgDomains,
    plainTextRead: s.plainTextRead,
    markReadOnOpen: s.markReadOnOpen,
    notifyOn: s.notifyOn,
    ...patch,
  };
}
