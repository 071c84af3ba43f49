// The mail view's toolbar: the buttons the user chose, in their order, each
// with a line icon and its label, and the search box at the right end.

import type { ComponentChildren } from 'preact';
import type { DictKey } from '../../lib/i18n';
import { useT } from '../../lib/i18n/context';
import { shallow, useApp } from '../../lib/store';
import { SearchBox } from '../thread-list/SearchBox';
import { buttonDisabled, isToolbarButton, runToolbarButton, type ToolbarButton } from './mail-commands';
import './toolbar.css';

// 14-pixel line icons, drawn on a 24-unit grid.
const ICONS: Record<ToolbarButton, ComponentChildren> = {
  receive: <path d="M12 4v11m0 0-4-4m4 4 4-4M5 19h14" />,
  receiveAll: (
    <>
      <path d="M4 12a8 8 0 0 1 14-5.3M20 12a8 8 0 0 1-14 5.3" />
      <path d="M18 3v4h-4M6 21v-4h4" />
    </>
  ),
  compose: <path d="M4 20h4L19 9l-4-4L4 16v4zM14 6l4 4" />,
  reply: <path d="M10 8 5 12l5 4M5 12h9a5 5 0 0 1 5 5v1" />,
  replyAll: <path d="M12 8l-5 4 5 4M7 8l-5 4 5 4M7 12h8a5 5 0 0 1 5 5v1" />,
  forward: <path d="m14 8 5 4-5 4M19 12h-9a5 5 0 0 0-5 5v1" />,
  delete: <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6" />,
  junk: (
    <>
      <circle cx="12" cy="12" r="8" />
      <path d="m6.5 6.5 11 11" />
    </>
  ),
  searchFocus: (
    <>
      <circle cx="11" cy="11" r="6" />
      <path d="m20 20-4.5-4.5" />
    </>
  ),
  send: <path d="M4 12 20 4l-4 16-4-7-8-1zM12 13l8-9" />,
  print: <path d="M7 9V4h10v5M7 17H5v-8h14v8h-2M7 14h10v6H7z" />,
  moveTo: <path d="M3 7h6l2 2h10v10H3zM12 14h6m-2-2 2 2-2 2" />,
  starred: <path d="m12 4 2.5 5 5.5.8-4 3.9.9 5.5-4.9-2.6-4.9 2.6.9-5.5-4-3.9 5.5-.8z" />,
  markRead: (
    <>
      <path d="M3 8l9 6 9-6" />
      <path d="M3 8v10h18V8l-9-5z" />
    </>
  ),
  markUnread: (
    <>
      <path d="M3 6h18v12H3zM3 6l9 7 9-7" />
    </>
  ),
};

function Icon({ id }: { id: ToolbarButton }) {
  return (
    <svg class="tool-icon" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {ICONS[id]}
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
          const label = t(`toolbar.${id}` as DictKey);
          return (
            <button
              key={id}
              type="button"
              class="tool-btn"
              title={label}
              disabled={disabled[i]}
              data-tool={id}
              onClick={() => runToolbarButton(id)}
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

