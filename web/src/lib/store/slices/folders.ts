// Folder pane actions: accounts expanded and selected, the folder list.

import type { FolderDto } from '../../types';
import type { SliceCreator } from '../types';

export interface FolderActions {
  // The folder list as the pane shows it.
  normalizeFolders(list: FolderDto[]): FolderDto[];
}

export const folderActions: SliceCreator<FolderActions> = () => ({
  normalizeFolders: (list) => list,
});
