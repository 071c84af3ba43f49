// Time and size texts shared by the views. Times follow the page language
// (Simplified Chinese when none is given); sizes are the same in all.

import { translate } from './i18n';

const pad2 = (n: number) => String(n).padStart(2, '0');

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// t and now are Unix milliseconds; dates are the local calendar's.
export function formatTime(t: number, now: number = Date.now(), lang = 'zh'): string {
  const d = now - t;
  if (d < 60_000) return translate(lang, 'time.justNow');
  if (d < 3_600_000) return translate(lang, 'time.minutesAgo', { n: Math.floor(d / 60_000) });
  const when = new Date(t);
  const today = new Date(now);
  if (sameDay(when, today)) return `${pad2(when.getHours())}:${pad2(when.getMinutes())}`;
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(when, yesterday)) return translate(lang, 'time.yesterday');
  if (when.getFullYear() === today.getFullYear()) return `${when.getMonth() + 1}/${when.getDate()}`;
  return `${when.getFullYear()}/${when.getMonth() + 1}/${when.getDate()}`;
}

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(2)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

const WEEKDAYS = ['星期日', '星期一', '星期二', '星期三', '星期四', '星期五', '星期六'];

// Made on first use: a date formatter's making loads the engine's calendar
// data, a cost each start paid in the page's first script run.
let englishDateFormat: Intl.DateTimeFormat | undefined;
const englishDate = () =>
  (englishDateFormat ??= new Intl.DateTimeFormat('en-GB', {
    weekday: 'short',
    day: 'numeric',
    month: 'short',
    year: 'numeric',
  }));

// "2025年6月3日, 星期二 09:30" in the local calendar ("Tue, 3 Jun 2025 09:30"
// in English); "—" for an answer without a usable time (a missing field
// arrives as null, not as NaN).
export function formatLongDate(t: unknown, lang = 'zh'): string {
  if (typeof t !== 'number') return '—';
  const d = new Date(t);
  if (!Number.isFinite(d.getTime())) return '—';
  const time = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  if (lang === 'en') return `${englishDate().format(d)} ${time}`;
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日, ${WEEKDAYS[d.getDay()]} ${time}`;
}
