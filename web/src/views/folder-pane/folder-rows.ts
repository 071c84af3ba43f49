// The rows of the expanded account in the folder pane: the role folders in a
// fixed order, then the other folders as a group or under their "Other"
// folder, with collapsible sub-folder trees.

import type { DictKey, Translate } from '../../lib/i18n';
import type { FolderDto, Id } from '../../lib/types';

// `name` is what a mapped role folder is called on the server's side (the
// display name sent with the mapping); the page shows the role in the
// language in force (`key`).
export const ROLES = [
  { role: 'inbox', icon: '📥', name: '收件箱', key: 'folder.inbox' },
  { role: 'drafts', icon: '📝', name: '草稿箱', key: 'folder.drafts' },
  { role: 'sent', icon: '📤', name: '已发送邮件', key: 'folder.sent' },
  { role: 'trash', icon: '🗑', name: '已删除邮件', key: 'folder.trash' },
  { role: 'junk', icon: '🚫', name: '垃圾邮件', key: 'folder.junk' },
  { role: 'archive', icon: '📦', name: '归档', key: 'folder.archive' },
] as const satisfies readonly { role: string; icon: string; name: string; key: DictKey }[];

export type Role = (typeof ROLES)[number]['role'];

export const FOLDER_ICON = '📁';
const OTHER_NAMES = ['其他文件夹', 'Other'];

export const roleOf = (f: FolderDto): string | null => (f.specialUse ? f.specialUse : null);
export const roleInfo = (role: string | null) => ROLES.find((r) => r.role === role);

// What a folder is called wherever the page names it: its role's name in
// the language in force, else its display name, else its remote name.
export function folderLabel(f: FolderDto, t: Translate): string {
  const role = roleInfo(roleOf(f));
  return role ? t(role.key) : f.displayName || f.remoteName || '';
}

// Is `child` a sub-folder of `parent`: by its parent id, or by its remote
// name under the parent's name and a "/".
export function isSubFolder(child: FolderDto, parent: FolderDto): boolean {
  if (child.id === parent.id) return false;
  if (child.parentId !== null && child.parentId !== undefined && child.parentId === parent.id) return true;
  return typeof child.remoteName === 'string' && !!parent.remoteName && child.remoteName.startsWith(`${parent.remoteName}/`);
}

export function isTreeNode(f: FolderDto, all: readonly FolderDto[]): boolean {
  return roleOf(f) === null && all.some((o) => isSubFolder(o, f));
}

export type FolderRow =
  | { kind: 'folder'; folder: FolderDto; indent: number; tree: boolean }
  | { kind: 'group'; count: number; open: boolean }
  | { kind: 'sync' };

export function folderRows(folders: readonly FolderDto[], collapsed: ReadonlySet<Id>, otherOpen: boolean): FolderRow[] {
  if (folders.length === 0) return [{ kind: 'sync' }];
  const hidden = (f: FolderDto) => folders.some((o) => collapsed.has(o.id) && isSubFolder(f, o));
  const depth = (f: FolderDto, within: readonly FolderDto[]) => within.filter((o) => isSubFolder(f, o)).length;
  const row = (folder: FolderDto, indent: number): FolderRow => ({
    kind: 'folder',
    folder,
    indent,
    tree: isTreeNode(folder, folders),
  });

  const rows: FolderRow[] = [];
  const used = new Set<Id>();
  for (const { role } of ROLES) {
    const f = folders.find((x) => roleOf(x) === role && !used.has(x.id));
    if (!f) continue;
    used.add(f.id);
    rows.push(row(f, 0));
  }

  const others = folders.filter((f) => roleOf(f) === null);
  if (others.length === 0) return rows;
  const head = others.find((f) => OTHER_NAMES.includes(f.remoteName) || OTHER_NAMES.includes(f.displayName));
  if (head) {
    const prefixes = [...OTHER_NAMES.map((n) => `${n}/`), `${head.remoteName}/`];
    const under = (f: FolderDto) => prefixes.some((p) => f.remoteName.startsWith(p)) || isSubFolder(f, head);
    rows.push(row(head, 0));
    const inGroup = others.filter((f) => f !== head && under(f));
    for (const f of inGroup) if (!hidden(f)) rows.push(row(f, 1 + depth(f, inGroup)));
    // Role-less folders outside the "Other" folder are listed after it, so
    // that every folder can be reached.
    const outside = others.filter((f) => f !== head && !under(f));
    for (const f of outside) if (!hidden(f)) rows.push(row(f, depth(f, outside)));
    return rows;
  }
  rows.push({ kind: 'group', count: others.length, open: otherOpen });
  if (otherOpen) for (const f of others) if (!hidden(f)) rows.push(row(f, 1 + depth(f, others)));
  return rows;
}

// The badge text of an unread count: nothing at 0, "99+" above 99.
export function unreadBadge(n: number | undefined): string | null {
  if (n === undefined || !Number.isFinite(n) || n <= 0) return null;
  return n > 99 ? '99+' : String(n);
}
