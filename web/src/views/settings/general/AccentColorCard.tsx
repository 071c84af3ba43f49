// The accent colour: six swatches, a picker and the way back to the theme's own.

import { useState } from 'preact/hooks';
import { useT } from '../../../lib/i18n/context';
import { useApp } from '../../../lib/store';
import { applyTheme, getCustomPrimary, PRESET_COLORS, setCustomPrimary } from '../../../lib/theme';
import { Card, Row } from '../parts/Card';

const DEFAULT_PRIMARY = '#2563eb';

export function AccentColorCard() {
  const t = useT();
  const theme = useApp((s) => s.theme);
  const [color, setColor] = useState<string | null>(getCustomPrimary());

  const choose = (next: string | null) => {
    setCustomPrimary(next);
    // The stored value is what counts: a malformed colour is dropped there.
    setColor(getCustomPrimary());
    applyTheme(theme);
  };

  return (
    <Card title={t('color.title')}>
      <Row label={t('color.primaryLabel')}>
        <div class="swatches">
          {PRESET_COLORS.map((c) => (
            <button
              key={c}
              type="button"
              class={`swatch ${c === color ? 'swatch-on' : ''}`}
              style={{ background: c }}
              title={c}
              aria-label={c}
              aria-pressed={c === color}
              onClick={() => choose(c)}
            />
          ))}
          <input
            type="color"
            class="color-picker"
            aria-label={t('color.custom')}
            value={color ?? DEFAULT_PRIMARY}
            onInput={(e) => choose(e.currentTarget.value)}
          />
          {color !== null && (
            <button type="button" class="btn" onClick={() => choose(null)}>
              {t('color.reset')}
            </button>
          )}
        </div>
      </Row>
      <p class="card-note">{t('color.hint')}</p>
    </Card>
  );
}
