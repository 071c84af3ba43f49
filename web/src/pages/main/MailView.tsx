// The mail view: the folder pane, then the thread list and the reader pane.

import { useApp } from '../../lib/store';
import { FolderPane } from '../../views/folder-pane/FolderPane';
import { ReaderSplit } from './ReaderSplit';

export function MailView() {
  const collapsed = useApp((s) => s.sidebarCollapsed);
  return (
    <div class="mail-view">
      {!collapsed && <FolderPane />}
      <ReaderSplit />
    </div>
  );
}
