// The folder pane: accounts and their folders.

import { useApp } from '../../lib/store';

export function FolderPane() {
  const width = useApp((s) => s.sidebarWidth);
  return <aside class="folder-pane" aria-label="folders" style={{ width: `${width}px` }} />;
}
