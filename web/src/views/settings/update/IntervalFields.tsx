// The interval of the automatic check in five units. The hour counts only as
// 6 or 12; every field is saved when it loses the focus.

import { useEffect, useState } from 'preact/hooks';
import type { DictKey } from '../../../lib/i18n';
import { useT } from '../../../lib/i18n/context';
import { actions, shallow, useApp } from '../../../lib/store';
import type { UpdateCheckUnits } from '../../../lib/store/settings';

type Unit = keyof UpdateCheckUnits;
const UNITS: readonly { unit: Unit; label: DictKey; width: number; max?: number }[] = [
  { unit: 'hour', label: 'updater.unitHour', width: 72, max: 12 },
  { unit: 'day', label: 'updater.unitDay', width: 64 },
  { unit: 'week', label: 'updater.unitWeek', width: 64 },
  { unit: 'month', label: 'updater.unitMonth', width: 64 },
  { unit: 'year', label: 'updater.unitYear', width: 64 },
];

type Texts = Record<Unit, string>;

const asTexts = (u: UpdateCheckUnits): Texts => ({
  hour: String(u.hour),
  day: String(u.day),
  week: String(u.week),
  month: String(u.month),
  year: String(u.year),
});

// A field's value rounded; 0 when it is not a number.
export function fieldNumber(text: string): number {
  const n = Math.round(Number(text));
  return text.trim() !== '' && Number.isFinite(n) ? n : 0;
}

export function IntervalFields() {
  const t = useT();
  const units = useApp((s) => s.updateCheckUnits, shallow);
  const [texts, setTexts] = useState<Texts>(() => asTexts(units));
  useEffect(() => setTexts(asTexts(units)), [units]);

  const save = (next: Texts) => {
    void actions().setUpdateCheckIntervalUnits({
      hour: fieldNumber(next.hour),
      day: fieldNumber(next.day),
      week: fieldNumber(next.week),
      month: fieldNumber(next.month),
      year: fieldNumber(next.year),
    });
  };

  const leave = (unit: Unit) => {
    if (unit !== 'hour') {
      save(texts);
      return;
    }
    const hour = fieldNumber(texts.hour);
    if (hour === 6 || hour === 12) {
      save(texts);
      return;
    }
    if (hour !== 0) actions().showToast('updater.hourOnly');
    const next = { ...texts, hour: '0' };
    setTexts(next);
    save(next);
  };

  return (
    <div class="interval-fields">
      {UNITS.map(({ unit, label, width, max }) => (
        <label key={unit} class="interval-field">
          <input
            class="input"
            type="number"
            min={0}
            max={max}
            style={{ width: `${width}px` }}
            value={texts[unit]}
            aria-label={t(label)}
            onInput={(e) => {
              const value = e.currentTarget.value;
              setTexts((s) => ({ ...s, [unit]: value }));
            }}
            onBlur={() => leave(unit)}
          />
          <span>{t(label)}</span>
        </label>
      ))}
    </div>
  );
}
