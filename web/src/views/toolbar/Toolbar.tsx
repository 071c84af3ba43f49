// The mail view's toolbar: the buttons the user chose, in their order, each
// with a line icon and its label, and the search box at the right end.

import { useT } from '../../lib/i18n/context';
import { shallow, useApp } from '../../lib/store';
import { SearchBox } from '../thread-list/SearchBox';
import { buttonDisabled, isToolbarButton, TOOLBAR_BUTTONS, type ToolbarButton } from './buttons';
import './toolbar.css';

function Icon({ id }: { id: ToolbarButton }) {
  return (
    <svg class="tool-icon" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {TOOLBAR_BUTTONS[id].icon}
    </svg>
  );
}

export function Toolbar() {
  const t = useT();
  const ids = useApp((s) => s.toolbar.filter(isToolbarButton), shallow);
  // What the buttons' states depend on.
  const disabled = useApp((s) => ids.map((id) => buttonDisabled(id, s)), shallow);
  return (
    <div class="toolbar" role="toolbar" aria-label="toolbar">
      <div class="tool-buttons">
        {ids.map((id, i) => {
          const label = t(TOOLBAR_BUTTONS[id].label);
          return (
            <button
              key={id}
              type="button"
              class="tool-btn"
              title={label}
              disabled={disabled[i]}
              data-tool={id}
              onClick={() => TOOLBAR_BUTTONS[id].run()}
            >
              <Icon id={id} />
              <span>{label}</span>
            </button>
          );
        })}
      </div>
      <SearchBox />
    </div>
  );
}

