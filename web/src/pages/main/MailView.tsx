// The mail view: the folder pane (a thin handle while it is collapsed), then
// the thread list and the reader pane.

import { FolderPane } from '../../views/folder-pane/FolderPane';
import { ReaderSplit } from './ReaderSplit';

export function MailView() {
  return (
    <div class="mail-view">
      <FolderPane />
      <ReaderSplit />
    </div>
  );
}
