// The mail view's toolbar.

import { SearchBox } from '../thread-list/SearchBox';

export function Toolbar() {
  return (
    <div class="toolbar" role="toolbar" aria-label="toolbar">
      <div class="toolbar-spacer" />
      <SearchBox />
    </div>
  );
}
