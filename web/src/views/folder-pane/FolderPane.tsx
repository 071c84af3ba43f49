// The folder pane: the accounts, the folders of the expanded account with
// unread badges, the account and folder menus and dialogs, the drop target
// for dragged threads, and the handle that resizes or collapses the pane.

import { useRef, useState } from 'preact/hooks';
import { ContextMenu, MenuItem } from '../../components/ContextMenu';
import { useT } from '../../lib/i18n/context';
import { actions, appStore, shallow, useApp } from '../../lib/store';
import type { AccountDto, FolderDto, Id } from '../../lib/types';
import { THREAD_DRAG_TYPE } from '../thread-list/ThreadList';
import { FolderDialogs, type FolderDialog } from './FolderDialogs';
import { importEml, markAllRead, markAllUnread } from './folder-ops';
import { FOLDER_ICON, folderLabel, folderRows, roleInfo, roleOf, unreadBadge, type FolderRow } from './folder-rows';
import { storedLock } from './lock';
import { decodeMutf7 } from './mutf7';
import './folder-pane.css';

export const SIDEBAR_MIN = 160;
export const SIDEBAR_MAX = 480;
const DRAG_THRESHOLD = 3;
const MENU_ROOM = { right: 190, bottom: 240 };

type Menu = { kind: 'account'; account: AccountDto; x: number; y: number } | { kind: 'folder'; folder: FolderDto; x: number; y: number };

export function FolderPane() {
  const t = useT();
  const s = useApp(
    (st) => ({
      width: st.sidebarWidth,
      collapsed: st.sidebarCollapsed,
      accounts: st.accounts,
      expanded: st.expandedAccountId,
      selectedAccount: st.selectedAccountId,
      folders: st.folders,
      selectedFolder: st.selectedFolderId,
      unread: st.folderUnread,
      syncActive: st.syncActive,
    }),
    shallow,
  );
  const [menu, setMenu] = useState<Menu | null>(null);
  const [dialog, setDialog] = useState<FolderDialog | null>(null);
  const [otherOpen, setOtherOpen] = useState(true);
  const [collapsedTrees, setCollapsedTrees] = useState<ReadonlySet<Id>>(new Set());
  // Locks live in page storage; this counter re-reads them after a change.
  const [, setLockVersion] = useState(0);

  // Every menu item acts on the account or folder it was opened on, not on
  // whichever account happens to be selected.
  const openCreate = (accountId: Id, parent: FolderDto | null) => setDialog({ kind: 'create', accountId, parent });

  if (s.collapsed) return <ResizeHandle collapsed width={s.width} />;

  const rows = s.expanded === null ? [] : folderRows(s.folders, collapsedTrees, otherOpen);
  const toggleTree = (id: Id) => {
    const next = new Set(collapsedTrees);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setCollapsedTrees(next);
  };
  const hasRoleless = s.folders.some((f) => roleOf(f) === null);

  return (
    <aside class="folder-pane" aria-label="folders" style={{ width: `${s.width}px` }}>
      <div class="fp-scroll">
        <div class="fp-group-title">{t('settings.accounts')}</div>
        {s.accounts.length === 0 && <p class="fp-empty-hint">{t('list.emptyHint')}</p>}
        {s.accounts.map((account) => {
          const expanded = account.id === s.expanded;
          const locked = storedLock(account.id) !== null;
          return (
            <div key={account.id} class="fp-account-block">
              <div
                class={`fp-account ${account.id === s.selectedAccount ? 'selected' : ''}`}
                role="button"
                tabIndex={0}
                aria-expanded={expanded}
                title={expanded ? t('sidebar.collapseAcct') : t('sidebar.expandAcct')}
                onClick={() =>
                  locked ? setDialog({ kind: 'unlock', accountId: account.id }) : void actions().toggleAccountExpanded(account.id)
                }
                onKeyDown={(e) => e.key === 'Enter' && (e.currentTarget as HTMLElement).click()}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ kind: 'account', account, x: e.clientX, y: e.clientY });
                }}
              >
                <span class="fp-caret">{expanded ? '▾' : '▸'}</span>
                <span class="fp-dot" style={{ background: account.color || 'var(--c-primary)' }} />
                <span class="fp-account-name">{account.displayName || account.email}</span>
                {locked && (
                  <span class="fp-lock" title={t('lock.title')}>
                    🔒
                  </span>
                )}
                {s.syncActive && account.id === s.selectedAccount && <span class="spinner" aria-hidden="true" />}
              </div>
              {expanded && !locked && (
                <div class="fp-folders" role="tree">
                  {rows.map((row) => (
                    <FolderRowView
                      key={row.kind === 'folder' ? row.folder.id : row.kind}
                      row={row}
                      account={account}
                      selected={s.selectedFolder}
                      unread={s.unread}
                      collapsedTrees={collapsedTrees}
                      onToggleTree={toggleTree}
                      onToggleGroup={() => setOtherOpen(!otherOpen)}
                      onMenu={(folder, x, y) => setMenu({ kind: 'folder', folder, x, y })}
                    />
                  ))}
                </div>
              )}
            </div>
          );
        })}
        <button type="button" class="btn btn-primary fp-wizard" onClick={() => actions().openWizard()}>
          ✚ {t('wizard.title')}
        </button>
      </div>
      <ResizeHandle collapsed={false} width={s.width} />

      {menu?.kind === 'account' && (
        <ContextMenu x={menu.x} y={menu.y} room={MENU_ROOM} label="account" onClose={() => setMenu(null)}>
          {accountMenuItems(t, menu.account, {
            close: () => setMenu(null),
            openCreate,
            setDialog,
          })}
        </ContextMenu>
      )}
      {menu?.kind === 'folder' && (
        <ContextMenu x={menu.x} y={menu.y} room={MENU_ROOM} label="folder" onClose={() => setMenu(null)}>
          {folderMenuItems(t, menu.folder, {
            close: () => setMenu(null),
            openCreate,
            setDialog,
            isTree: rows.some((r) => r.kind === 'folder' && r.folder.id === menu.folder.id && r.tree),
            hasRoleless,
          })}
        </ContextMenu>
      )}
      {dialog && (
        <FolderDialogs dialog={dialog} onClose={() => setDialog(null)} onLockChanged={() => setLockVersion((n) => n + 1)} />
      )}
    </aside>
  );
}

type T = ReturnType<typeof useT>;

function accountMenuItems(
  t: T,
  account: AccountDto,
  h: { close: () => void; openCreate: (accountId: Id, p: FolderDto | null) => void; setDialog: (d: FolderDialog) => void },
) {
  const go = (fn: () => void) => () => {
    h.close();
    fn();
  };
  return (
    <>
      <MenuItem onSelect={go(() => void actions().syncAccount(account.id))}>⇄ {t('ctx.receiveMail')}</MenuItem>
      <MenuItem onSelect={go(() => h.openCreate(account.id, null))}>📁 {t('ctx.newFolder')}</MenuItem>
      <MenuItem onSelect={go(() => h.setDialog({ kind: 'lock', accountId: account.id }))}>
        🔒 {t('ctx.accountLock')}
      </MenuItem>
      <MenuItem onSelect={go(() => h.setDialog({ kind: 'mapping', accountId: account.id }))}>🗺 {t('ctx.folderMapping')}</MenuItem>
      <MenuItem onSelect={go(() => h.setDialog({ kind: 'stats', accountId: account.id }))}>
        📊 {t('ctx.mailStats')}
      </MenuItem>
      <MenuItem onSelect={go(() => actions().setView('settings'))}>⚙ {t('ctx.goSettings')}</MenuItem>
    </>
  );
}

function folderMenuItems(
  t: T,
  folder: FolderDto,
  h: {
    close: () => void;
    openCreate: (accountId: Id, p: FolderDto | null) => void;
    setDialog: (d: FolderDialog) => void;
    isTree: boolean;
    hasRoleless: boolean;
  },
) {
  const go = (fn: () => void) => () => {
    h.close();
    fn();
  };
  const hasRole = roleOf(folder) !== null;
  return (
    <>
      <MenuItem onSelect={go(() => void markAllRead(folder))}>✓ {t('ctx.markAllRead')}</MenuItem>
      <MenuItem onSelect={go(() => void markAllUnread(folder))}>🚹 {t('ctx.markAllUnread')}</MenuItem>
      <MenuItem onSelect={go(() => h.setDialog({ kind: 'rename', folder }))}>✏ {t('ctx.renameFolder')}</MenuItem>
      {!hasRole && <MenuItem onSelect={go(() => h.openCreate(folder.accountId, folder))}>📂 {t('ctx.newSubFolder')}</MenuItem>}
      {!h.isTree && (
        <MenuItem danger onSelect={go(() => h.setDialog({ kind: 'delete', folder }))}>
          🗑 {t('ctx.deleteFolder')}
        </MenuItem>
      )}
      <MenuItem onSelect={go(() => void importEml(folder.accountId))}>📥 {t('ctx.importEml')}</MenuItem>
      {hasRole && !h.hasRoleless && <MenuItem onSelect={go(() => h.openCreate(folder.accountId, null))}>✚ {t('ctx.newCustomFolder')}</MenuItem>}
    </>
  );
}

interface RowProps {
  row: FolderRow;
  account: AccountDto;
  selected: Id | null;
  unread: Record<Id, number>;
  collapsedTrees: ReadonlySet<Id>;
  onToggleTree: (id: Id) => void;
  onToggleGroup: () => void;
  onMenu: (folder: FolderDto, x: number, y: number) => void;
}

function FolderRowView({ row, account, selected, unread, collapsedTrees, onToggleTree, onToggleGroup, onMenu }: RowProps) {
  const t = useT();
  const [dropping, setDropping] = useState(false);
  if (row.kind === 'sync')
    return (
      <div class="fp-row fp-sync" role="button" tabIndex={0} onClick={() => void actions().syncAccount(account.id)}>
        ⟳ {t('nav.syncAll')}
      </div>
    );
  if (row.kind === 'group')
    return (
      <div class="fp-row fp-group" role="button" tabIndex={0} aria-expanded={row.open} onClick={onToggleGroup}>
        <span class="fp-icon">{FOLDER_ICON}</span>
        <span class="fp-label">{t('folder.otherGroup')}</span>
        <span class="fp-caret">{row.open ? '▾' : '▸'}</span>
        <span class="fp-count">{row.count}</span>
      </div>
    );
  const { folder, indent, tree } = row;
  const badge = unreadBadge(unread[folder.id]);
  const decoded = decodeMutf7(String(folder.remoteName ?? ''));
  const tip = folder.isProtected ? `${decoded} · ${t('folder.protected')}` : decoded;
  const icon = tree ? (collapsedTrees.has(folder.id) ? '▸' : '▾') : (roleInfo(roleOf(folder))?.icon ?? FOLDER_ICON);
  const accepts = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes(THREAD_DRAG_TYPE);
  return (
    <div
      class={`fp-row ${folder.id === selected ? 'selected' : ''} ${dropping ? 'drop-over' : ''}`}
      role="treeitem"
      aria-selected={folder.id === selected}
      tabIndex={0}
      title={tip}
      style={{ paddingLeft: `${20 + indent * 14}px` }}
      onClick={() => (tree ? onToggleTree(folder.id) : void actions().selectFolder(folder.id))}
      onKeyDown={(e) => e.key === 'Enter' && (e.currentTarget as HTMLElement).click()}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(folder, e.clientX, e.clientY);
      }}
      onDragOver={(e) => {
        if (!accepts(e)) return;
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
        setDropping(true);
      }}
      onDragLeave={() => setDropping(false)}
      onDrop={(e) => {
        setDropping(false);
        if (!accepts(e)) return;
        e.preventDefault();
        // A row dragged from outside the picked ones goes alone.
        const dragged = Number(e.dataTransfer?.getData(THREAD_DRAG_TYPE));
        const picked = appStore.getState().multiSelectedIds;
        if (Number.isInteger(dragged) && dragged > 0 && !picked.includes(dragged)) actions().setDropAskTarget(folder.id, dragged);
        else actions().setDropAskTarget(folder.id);
      }}
    >
      <span class="fp-icon">{icon}</span>
      <span class="fp-label">{folderLabel(folder, t)}</span>
      {!folder.isSynced && <span class="fp-unsynced">…</span>}
      {badge !== null && (
        <span class="fp-badge" aria-label={t('folder.unreadBadge', { n: unread[folder.id] ?? 0 })}>
          {badge}
        </span>
      )}
    </div>
  );
}

// The pane's right edge: a drag resizes it (saved on release), a click
// collapses it; a collapsed pane keeps a thin handle that expands it.
function ResizeHandle({ collapsed, width }: { collapsed: boolean; width: number }) {
  const t = useT();
  const drag = useRef<{ x: number; start: number; moved: boolean } | null>(null);
  return (
    <div
      class={`fp-handle ${collapsed ? 'fp-handle-collapsed' : ''}`}
      title={collapsed ? t('sidebar.expand') : t('sidebar.resizeHint')}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        (e.currentTarget as Element).setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, start: width, moved: false };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || collapsed) return;
        const dx = e.clientX - d.x;
        if (!d.moved && Math.abs(dx) <= DRAG_THRESHOLD) return;
        d.moved = true;
        appStore.setState({ sidebarWidth: Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, d.start + dx)) });
      }}
      onPointerUp={() => {
        const d = drag.current;
        drag.current = null;
        if (!d) return;
        const st = appStore.getState();
        if (d.moved) void st.saveUiPatch({ sidebarWidth: st.sidebarWidth });
        else {
          appStore.setState({ sidebarCollapsed: !st.sidebarCollapsed });
          void st.saveUiPatch({ sidebarCollapsed: !st.sidebarCollapsed });
        }
      }}
      onPointerCancel={() => (drag.current = null)}
    />
  );
}
