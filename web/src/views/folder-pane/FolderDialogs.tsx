// The folder pane's dialogs: create, rename, delete, role mapping, storage
// statistics, and the account's access lock.

import { useEffect, useState } from 'preact/hooks';
import { ConfirmDialog, InputDialog, Modal } from '../../components/Dialog';
import { api } from '../../lib/api';
import { formatSize } from '../../lib/format';
import { useT } from '../../lib/i18n/context';
import { actions } from '../../lib/store';
import { arrayAnswer, objectAnswer } from '../../lib/store/checks';
import type { FolderDto, FolderStatsDto, Id } from '../../lib/types';
import { applyMapping, createFolder, deleteFolder, renameFolder } from './folder-ops';
import { ROLES, roleOf } from './folder-rows';
import { LOCK_MIN_CHARS, lockHash, removeLock, setLock, storedLock } from './lock';
import { decodeMutf7 } from './mutf7';

export type FolderDialog =
  | { kind: 'create'; accountId: Id; parent: FolderDto | null }
  | { kind: 'rename'; folder: FolderDto }
  | { kind: 'delete'; folder: FolderDto }
  | { kind: 'mapping'; accountId: Id }
  | { kind: 'stats'; accountId: Id }
  | { kind: 'lock'; accountId: Id }
  | { kind: 'unlock'; accountId: Id };

interface Props {
  dialog: FolderDialog;
  onClose: () => void;
  // Tells the pane that an account's lock was set, changed or removed.
  onLockChanged: () => void;
}

export function FolderDialogs({ dialog, onClose, onLockChanged }: Props) {
  const t = useT();
  switch (dialog.kind) {
    case 'create': {
      const account = dialog.accountId;
      return (
        <InputDialog
          title={t('folder.newTitle')}
          onCancel={onClose}
          onOk={(name) => {
            onClose();
            void createFolder(account, dialog.parent?.id ?? null, name);
          }}
        />
      );
    }
    case 'rename':
      return (
        <InputDialog
          title={t('folder.renameTitle')}
          initial={dialog.folder.displayName}
          onCancel={onClose}
          onOk={(name) => {
            onClose();
            void renameFolder(dialog.folder, name);
          }}
        />
      );
    case 'delete':
      return (
        <ConfirmDialog
          title={t('folder.deleteTitle')}
          body={t('folder.deleteBody', { name: dialog.folder.displayName || dialog.folder.remoteName })}
          confirmKey="common.delete"
          danger
          onCancel={onClose}
          onConfirm={() => {
            onClose();
            void deleteFolder(dialog.folder);
          }}
        />
      );
    case 'mapping':
      return <MappingDialog accountId={dialog.accountId} onClose={onClose} />;
    case 'stats':
      return <StatsDialog accountId={dialog.accountId} onClose={onClose} />;
    case 'lock':
      return <LockDialog accountId={dialog.accountId} onClose={onClose} onChanged={onLockChanged} />;
    case 'unlock':
      return <UnlockDialog accountId={dialog.accountId} onClose={onClose} onChanged={onLockChanged} />;
  }
}

// The roles of the account the menu was opened on: its folders are read
// afresh, whichever account the pane shows.
function MappingDialog({ accountId, onClose }: { accountId: Id; onClose: () => void }) {
  const t = useT();
  const [folders, setFolders] = useState<FolderDto[] | null>(null);
  const [chosen, setChosen] = useState<Record<string, Id | null>>({});
  useEffect(() => {
    let live = true;
    api
      .listFolders(accountId)
      .then((list) => {
        if (!live) return;
        const loaded = actions().normalizeFolders(arrayAnswer<FolderDto>('list_folders', list));
        setFolders(loaded);
        setChosen(Object.fromEntries(ROLES.map(({ role }) => [role, loaded.find((f) => roleOf(f) === role)?.id ?? null])));
      })
      .catch((e) => {
        if (!live) return;
        actions().showError(e);
        onClose();
      });
    return () => {
      live = false;
    };
  }, [accountId]);
  const [busy, setBusy] = useState(false);
  const tip = (f: FolderDto) => {
    const decoded = decodeMutf7(f.remoteName);
    return decoded !== f.displayName ? decoded : undefined;
  };
  return (
    <Modal title={t('map.title')} onCancel={onClose}>
      <h3 class="dialog-title">{t('map.title')}</h3>
      <p class="dialog-hint">{t('map.hint')}</p>
      <div class="map-grid">
        {ROLES.map(({ role }) => (
          <label key={role} class="map-row">
            <span>{t(`map.${role}`)}</span>
            <select
              class="input"
              value={chosen[role] === null ? '' : String(chosen[role])}
              onChange={(e) => {
                const v = e.currentTarget.value;
                setChosen({ ...chosen, [role]: v === '' ? null : Number(v) });
              }}
            >
              <option value="">（未绑定）</option>
              {(folders ?? []).map((f) => (
                <option key={f.id} value={String(f.id)} title={tip(f)}>
                  {f.displayName || f.remoteName}
                </option>
              ))}
            </select>
          </label>
        ))}
      </div>
      <div class="dialog-buttons">
        <button type="button" class="btn" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button
          type="button"
          class="btn btn-primary"
          disabled={busy || folders === null}
          onClick={async () => {
            setBusy(true);
            const ok = await applyMapping(folders ?? [], chosen, accountId);
            setBusy(false);
            if (ok) onClose();
          }}
        >
          {t('common.ok')}
        </button>
      </div>
    </Modal>
  );
}

function StatsDialog({ accountId, onClose }: { accountId: Id; onClose: () => void }) {
  const t = useT();
  const [stats, setStats] = useState<FolderStatsDto | null>(null);
  useEffect(() => {
    let live = true;
    api
      .folderStats(accountId)
      .then((answer) => {
        if (live) setStats(objectAnswer<FolderStatsDto>('folder_stats', answer));
      })
      .catch((e) => actions().showError(e));
    return () => {
      live = false;
    };
  }, [accountId]);
  const rows = Array.isArray(stats?.folders) ? stats.folders : [];
  return (
    <Modal title={t('stats.title')} onCancel={onClose}>
      <h3 class="dialog-title">{t('stats.title')}</h3>
      {stats === null ? (
        <p class="dialog-body">{t('stats.loading')}</p>
      ) : (
        <>
          <p class="stats-totals">
            <span>
              {t('stats.totalMessages')}: <b>{Number(stats.totalMessages) || 0}</b>
            </span>
            <span>
              {t('stats.totalBytes')}: <b>{formatSize(Number(stats.totalBytes) || 0)}</b>
            </span>
          </p>
          <div class="stats-table-wrap">
            <table class="stats-table">
              <thead>
                <tr>
                  <th>{t('stats.folder')}</th>
                  <th class="num">{t('stats.messages')}</th>
                  <th class="num">{t('stats.bytes')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={r.folderId}>
                    <td>{decodeMutf7(String(r.name ?? ''))}</td>
                    <td class="num">{Number(r.messages) || 0}</td>
                    <td class="num">{formatSize(Number(r.bytes) || 0)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
      <div class="dialog-buttons">
        <button type="button" class="btn btn-primary" data-autofocus onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Modal>
  );
}

interface LockProps {
  accountId: Id;
  onClose: () => void;
  onChanged: () => void;
}

function LockDialog({ accountId, onClose, onChanged }: LockProps) {
  const t = useT();
  const [text, setText] = useState('');
  const exists = storedLock(accountId) !== null;
  const save = () => {
    if (text.length < LOCK_MIN_CHARS) {
      actions().showToast('lock.tooShort');
      return;
    }
    setLock(accountId, text);
    actions().showToast('lock.saved');
    onChanged();
    onClose();
  };
  return (
    <Modal title={t('lock.title')} onCancel={onClose}>
      <h3 class="dialog-title">{t('lock.title')}</h3>
      <p class="dialog-hint">{t('lock.hint')}</p>
      <AccessTextField value={text} onInput={setText} onEnter={save} />
      <div class="dialog-buttons">
        {exists && (
          <button
            type="button"
            class="btn btn-danger"
            onClick={() => {
              removeLock(accountId);
              actions().showToast('lock.removed');
              onChanged();
              onClose();
            }}
          >
            {t('lock.remove')}
          </button>
        )}
        <button type="button" class="btn" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" class="btn btn-primary" disabled={text.length < LOCK_MIN_CHARS} onClick={save}>
          {exists ? t('lock.change') : t('lock.set')}
        </button>
      </div>
    </Modal>
  );
}

// The access text of a lock, typed hidden; Enter confirms.
function AccessTextField({ value, onInput, onEnter }: { value: string; onInput: (text: string) => void; onEnter: () => void }) {
  const t = useT();
  return (
    <input
      class="input dialog-input"
      type="password"
      value={value}
      placeholder={t('lock.placeholder')}
      data-autofocus
      onInput={(e) => onInput(e.currentTarget.value)}
      onKeyDown={(e) => e.key === 'Enter' && onEnter()}
    />
  );
}

function UnlockDialog({ accountId, onClose, onChanged }: LockProps) {
  const t = useT();
  const [text, setText] = useState('');
  const tryUnlock = () => {
    if (lockHash(text) !== storedLock(accountId)) {
      actions().showToast('lock.wrong');
      return;
    }
    removeLock(accountId);
    onChanged();
    onClose();
    void actions().toggleAccountExpanded(accountId);
  };
  return (
    <Modal title={t('lock.unlockTitle')} onCancel={onClose}>
      <h3 class="dialog-title">{t('lock.unlockTitle')}</h3>
      <AccessTextField value={text} onInput={setText} onEnter={tryUnlock} />
      <div class="dialog-buttons">
        <button type="button" class="btn" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" class="btn btn-primary" onClick={tryUnlock}>
          {t('common.ok')}
        </button>
      </div>
    </Modal>
  );
}
