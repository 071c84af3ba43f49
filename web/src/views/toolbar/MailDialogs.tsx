// The questions before a mail action: batch delete, junk and not junk, a
// drop of threads on a folder, and the move or copy dialog.

import { useRef, useState } from 'preact/hooks';
import { ConfirmDialog, Modal } from '../../components/Dialog';
import { useT } from '../../lib/i18n/context';
import { actions, shallow, useApp } from '../../lib/store';
import { folderLabel } from '../folder-pane/folder-rows';
import { decodeMutf7 } from '../folder-pane/mutf7';

// A confirm that runs once, however often it is pressed while it runs.
function useOnce(fn: () => Promise<void>): () => void {
  const running = useRef(false);
  return () => {
    if (running.current) return;
    running.current = true;
    fn().finally(() => {
      running.current = false;
    });
  };
}

function BatchDeleteQuestion({ n }: { n: number }) {
  const t = useT();
  const confirm = useOnce(() => actions().batchDeleteSelected());
  return (
    <ConfirmDialog
      title={t('list.confirmBatchDeleteTitle')}
      body={t('list.confirmBatchDeleteBody', { n })}
      confirmKey="list.batchDelete"
      danger
      onConfirm={confirm}
      onCancel={() => actions().setBatchDeleteAsk(false)}
    />
  );
}

const JUNK_TEXTS = {
  junk: { title: 'junk.confirmTitle', one: 'junk.confirmBody', batch: 'junk.confirmBodyBatch', ok: 'junk.confirmOk' },
  unjunk: { title: 'junk.unjunkTitle', one: 'junk.unjunkBody', batch: 'junk.unjunkBodyBatch', ok: 'junk.unjunkOk' },
} as const;

function JunkQuestion({ kind, n }: { kind: 'junk' | 'unjunk'; n: number }) {
  const t = useT();
  const confirm = useOnce(() => actions().runJunkMove());
  const texts = JUNK_TEXTS[kind];
  return (
    <ConfirmDialog
      title={t(texts.title)}
      body={n > 0 ? t(texts.batch, { n }) : t(texts.one)}
      confirmKey={texts.ok}
      onConfirm={confirm}
      onCancel={() => actions().setJunkAsk(null)}
    />
  );
}

function DropQuestion({ target, n, name }: { target: number; n: number; name: string }) {
  const t = useT();
  // The move takes the question down before it starts.
  const confirm = useOnce(() => actions().runMoveAsk(target, true));
  return (
    <ConfirmDialog
      title={t('folder.dropTitle')}
      body={t('folder.dropBody', { n, name })}
      confirmKey="common.ok"
      onConfirm={confirm}
      onCancel={() => actions().setDropAskTarget(null)}
    />
  );
}

function MoveDialog({ mode, exclude }: { mode: 'move' | 'copy'; exclude: number | null }) {
  const t = useT();
  const folders = useApp((s) => s.folders, shallow);
  const choices = folders.filter((f) => f.id !== exclude);
  const [chosen, setChosen] = useState<number | null>(choices[0]?.id ?? null);
  const confirm = useOnce(async () => {
    if (chosen !== null) await actions().runMoveAsk(chosen);
  });
  const cancel = () => actions().setMoveAsk(false);
  const title = mode === 'copy' ? t('folder.copyTitle') : t('folder.moveTitle');
  return (
    <Modal title={title} onCancel={cancel}>
      <h3 class="dialog-title">{title}</h3>
      <label class="move-field">
        <span>{mode === 'copy' ? t('folder.copyTo') : t('folder.moveTo')}</span>
        <select
          class="input"
          data-autofocus
          value={chosen === null ? '' : String(chosen)}
          onChange={(e) => setChosen(e.currentTarget.value === '' ? null : Number(e.currentTarget.value))}
        >
          {choices.map((f) => (
            <option key={f.id} value={String(f.id)} title={decodeMutf7(f.remoteName)}>
              {folderLabel(f, t)}
            </option>
          ))}
        </select>
      </label>
      <div class="dialog-buttons">
        <button type="button" class="btn" onClick={cancel}>
          {t('common.cancel')}
        </button>
        <button type="button" class="btn btn-primary" disabled={chosen === null} onClick={confirm}>
          {mode === 'copy' ? t('folder.copyOk') : t('folder.moveOk')}
        </button>
      </div>
    </Modal>
  );
}

export function MailDialogs() {
  const s = useApp(
    (st) => ({
      multi: st.multiSelectedIds.length,
      open: st.message !== null,
      openFolder: st.message?.record?.folderId ?? null,
      named: st.moveAskThreadId !== null,
      shownFolder: st.selectedFolderId,
      batchDeleteAsk: st.batchDeleteAsk,
      junkKind: st.junkAskKind,
      junkThread: st.junkAskThreadId,
      moveAsk: st.moveAsk,
      mode: st.moveAskMode,
      hasFolders: st.folders.length > 0,
      drop: st.dropAskTarget,
      dropFolder: st.folders.find((f) => f.id === st.dropAskTarget) ?? null,
    }),
    shallow,
  );
  const t = useT();
  const junkShown = s.junkKind !== null && (s.open || s.multi > 0 || s.junkThread !== null);
  return (
    <>
      {s.batchDeleteAsk && s.multi > 0 && <BatchDeleteQuestion n={s.multi} />}
      {junkShown && <JunkQuestion kind={s.junkKind!} n={s.multi} />}
      {s.moveAsk && (s.named || s.open || s.multi > 0) && s.hasFolders && (
        <MoveDialog mode={s.mode} exclude={s.named ? s.shownFolder : s.openFolder} />
      )}
      {s.drop !== null && (s.named || s.multi > 0) && <DropQuestion target={s.drop} n={s.named ? 1 : s.multi} name={s.dropFolder ? folderLabel(s.dropFolder, t) : ''} />}
    </>
  );
}
