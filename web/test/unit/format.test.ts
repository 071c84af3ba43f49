import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { formatLongDate, formatSize, formatTime } from '../../src/lib/format';

describe('formatTime', () => {
  // Local calendar times, so the cases hold in any time zone.
  const now = new Date(2025, 5, 10, 15, 30).getTime();
  const at = (...parts: [number, number, number, number?, number?]) =>
    new Date(parts[0], parts[1], parts[2], parts[3] ?? 0, parts[4] ?? 0).getTime();
  const cases: [string, number, string][] = [
    ['half a minute ago', now - 30_000, '刚刚'],
    ['a minute ago', now - 60_000, '1 分钟前'],
    ['59 minutes ago', now - 59 * 60_000 - 59_000, '59 分钟前'],
    ['earlier today', at(2025, 5, 10, 9, 5), '09:05'],
    ['yesterday late', at(2025, 5, 9, 23, 59), '昨天'],
    ['two days ago', at(2025, 5, 8, 12), '6/8'],
    ['this year', at(2025, 0, 2), '1/2'],
    ['last year', at(2024, 11, 31), '2024/12/31'],
  ];
  for (const [name, t, text] of cases) it(name, () => assert.equal(formatTime(t, now), text));

  it('counts yesterday across a month boundary', () => {
    assert.equal(formatTime(at(2025, 4, 31, 20), at(2025, 5, 1, 8)), '昨天');
  });

  it('says the relative times in the page language', () => {
    const texts = (lang: string) => [now - 30_000, now - 5 * 60_000, at(2025, 5, 9, 8)].map((t) => formatTime(t, now, lang));
    assert.deepEqual(texts('zh-TW'), ['剛剛', '5 分鐘前', '昨天']);
    assert.deepEqual(texts('en'), ['Just now', '5 min ago', 'Yesterday']);
  });
});

describe('formatSize', () => {
  const cases: [number, string][] = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2, '1.00 MB'],
    [5.5 * 1024 ** 2, '5.50 MB'],
    [1024 ** 3, '1.00 GB'],
  ];
  for (const [n, text] of cases) it(`${n}`, () => assert.equal(formatSize(n), text));
});

describe('formatLongDate', () => {
  const cases: [string, unknown, string][] = [
    ['a Tuesday morning', new Date(2025, 5, 3, 9, 30).getTime(), '2025年6月3日, 星期二 09:30'],
    // A field the answer lacked, or NaN after JSON, arrives as null.
    ['null', null, '—'],
    ['a text', '2025-06-03', '—'],
    ['beyond the calendar', 9e15, '—'],
  ];
  for (const [name, t, text] of cases) it(name, () => assert.equal(formatLongDate(t), text));

  it('is written the English way in English', () => {
    assert.equal(formatLongDate(new Date(2025, 5, 3, 9, 30).getTime(), 'en'), 'Tue, 3 Jun 2025 09:30');
    assert.equal(formatLongDate(new Date(2025, 5, 3, 9, 30).getTime(), 'zh-TW'), '2025年6月3日, 星期二 09:30');
  });
});
