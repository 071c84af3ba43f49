// Which toolbar buttons show, and in which order.

import { useT } from '../../../lib/i18n/context';
import { actions, shallow, useApp } from '../../../lib/store';
import { isToolbarButton, TOOLBAR_BUTTONS, TOOLBAR_IDS } from '../../toolbar/buttons';
import { Card } from '../parts/Card';
import { Switch } from '../parts/Switch';

// The list with `id` swapped with its neighbour in direction `step`.
export function moved(list: readonly string[], id: string, step: -1 | 1): string[] {
  const at = list.indexOf(id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= list.length) return [...list];
  const out = [...list];
  out[at] = out[to]!;
  out[to] = id;
  return out;
}

export function toggled(list: readonly string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

export function ToolbarCard() {
  const t = useT();
  // The stored ids the toolbar knows: an unknown one neither counts in the
  // positions nor is saved again.
  const toolbar = useApp((s) => s.toolbar.filter(isToolbarButton), shallow);
  const a = actions();
  return (
    <Card title={t('settings.toolbar')} hint={t('settings.toolbarHint')}>
      <ol class="toolbar-rows">
        {TOOLBAR_IDS.map((id) => {
          const at = toolbar.indexOf(id);
          const label = t(TOOLBAR_BUTTONS[id].label);
          return (
            <li key={id} class="toolbar-row" data-id={id}>
              <span class="toolbar-pos">{at < 0 ? '—' : at + 1}</span>
              <Switch on={at >= 0} label={label} onToggle={() => void a.applyToolbar(toggled(toolbar, id))} />
              <span class="toolbar-name">{label}</span>
              {at >= 0 && (
                <span class="toolbar-arrows">
                  <button
                    type="button"
                    class="icon-btn"
                    title={t('toolbar.up')}
                    aria-label={`${label} ${t('toolbar.up')}`}
                    disabled={at === 0}
                    onClick={() => void a.applyToolbar(moved(toolbar, id, -1))}
                  >
                    ↑
                  </button>
                  <button
                    type="button"
                    class="icon-btn"
                    title={t('toolbar.down')}
                    aria-label={`${label} ${t('toolbar.down')}`}
                    disabled={at === toolbar.length - 1}
                    onClick={() => void a.applyToolbar(moved(toolbar, id, 1))}
                  >
                    ↓
                  </button>
                </span>
              )}
            </li>
          );
        })}
      </ol>
      <button type="button" class="btn" onClick={() => void a.resetToolbar()}>
        {t('settings.toolbarReset')}
      </button>
    </Card>
  );
}
