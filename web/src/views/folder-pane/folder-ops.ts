// What the folder pane's menus and dialogs do with the back end. Every
// failure goes to the error dialog.

import { api } from '../../lib/api';
import { actions } from '../../lib/store';
import { arrayAnswer, objectAnswer } from '../../lib/store/checks';
import type { FolderDto, Id, ImportEmlFileDto, ImportResultDto } from '../../lib/types';
import { ROLES, roleOf } from './folder-rows';

async function guarded(work: () => Promise<void>): Promise<boolean> {
  try {
    await work();
    return true;
  } catch (e) {
    actions().showError(e);
    return false;
  }
}

export const reloadFolderList = () => actions().reloadFolders();

export function markAllRead(folder: FolderDto): Promise<boolean> {
  return guarded(async () => {
    await api.markFolderRead(folder.id);
    actions().showToast('folder.markedRead');
    await actions().loadThreads(true);
  });
}

export function markAllUnread(folder: FolderDto): Promise<boolean> {
  return guarded(async () => {
    await api.markFolderUnread(folder.id);
    actions().clearReadSet();
    actions().showToast('folder.markedUnread');
    await actions().loadThreads(true);
  });
}

export function createFolder(accountId: Id, parentFolderId: Id | null, name: string): Promise<boolean> {
  return guarded(async () => {
    await api.createFolder(accountId, parentFolderId, name.trim());
    await reloadFolderList();
  });
}

export function renameFolder(folder: FolderDto, name: string): Promise<boolean> {
  return guarded(async () => {
    await api.renameFolder(folder.id, name);
    await reloadFolderList();
  });
}

export function deleteFolder(folder: FolderDto): Promise<boolean> {
  return guarded(async () => {
    await api.deleteFolder(folder.id);
    await Promise.all([reloadFolderList(), actions().loadThreads(true)]);
  });
}

// Picks .eml files and imports them into the account; the files that could
// not be imported are named in the error dialog.
export function importEml(accountId: Id): Promise<boolean> {
  return guarded(async () => {
    const files = arrayAnswer<ImportEmlFileDto>('pick_eml_files', await api.pickEmlFiles());
    if (files.length === 0) return;
    const result = objectAnswer<ImportResultDto>('import_emls', await api.importEmls(accountId, files));
    actions().showToast('folder.imported');
    const failed = Array.isArray(result.failed) ? result.failed : [];
    if (failed.length > 0) actions().showError(`导入失败：${failed.join(', ')}`);
    await Promise.all([reloadFolderList(), actions().loadThreads(true)]);
  });
}

// Applies the roles chosen in the mapping dialog: roles no longer chosen are
// cleared, new choices are set (with the role's name), and what the list
// then shows is checked once more. The first failure stops it.
export function applyMapping(
  loaded: readonly FolderDto[],
  chosen: Readonly<Partial<Record<string, Id | null>>>,
  accountId: Id | null,
): Promise<boolean> {
  return guarded(async () => {
    const chosenIds = new Set(Object.values(chosen).filter((id): id is Id => typeof id === 'number'));
    for (const f of loaded)
      if (roleOf(f) !== null && !chosenIds.has(f.id)) await api.setFolderMapping(f.id, null);
    for (const { role, name } of ROLES) {
      const id = chosen[role];
      if (typeof id !== 'number') continue;
      const folder = loaded.find((f) => f.id === id);
      if (folder && roleOf(folder) === role) continue;
      await api.setFolderMapping(id, role, name);
    }
    const account = accountId ?? loaded[0]?.accountId;
    if (account !== undefined) {
      const now = arrayAnswer<FolderDto>('list_folders', await api.listFolders(account));
      for (const f of now) {
        const role = roleOf(f);
        if (role !== null && chosen[role] !== f.id) await api.setFolderMapping(f.id, null);
      }
    }
    await reloadFolderList();
  });
}
