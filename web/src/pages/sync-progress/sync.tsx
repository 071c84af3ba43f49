// The fetch-progress window's page: the account being fetched, the folder and
// count, a bar over the whole run, and at the end a summary.

import { useEffect, useState } from 'preact/hooks';
import { api } from '../../lib/api';
import { emit, listen, listenBatch } from '../../lib/events';
import { storedTheme, type Theme } from '../../lib/storage';
import {
  FOLLOW_START,
  followAllState,
  followAnswer,
  followAsking,
  followCancel,
  followEvent,
  followQuestion,
  PROGRESS_ASK,
  PROGRESS_STATE,
  progressPercent,
  summaryParts,
  type ProgressFollow,
  type ProgressQuestion,
  type SyncPageState,
} from '../../lib/sync-progress';
import type { SyncAllStatePayload, SyncEventPayload } from '../../lib/types';
import { currentWindow } from '../../lib/window';
import { mountSmallPage, setDocumentTheme } from '../small-page';
import '../../styles/sync.css';

const MIN_BAR_PERCENT = 4;

function useTheme(): void {
  useEffect(() => {
    const apply = (theme: Theme) => setDocumentTheme(theme === 'dark');
    apply(storedTheme());
    const onStorage = (e: StorageEvent) => {
      if (e.key === 'orvan.theme') apply(storedTheme());
    };
    window.addEventListener('storage', onStorage);
    let live = true;
    let stop: (() => void) | undefined;
    listen('sync-theme', (name) => apply(name === 'dark' ? 'dark' : 'light'))
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live = false;
      window.removeEventListener('storage', onStorage);
      stop?.();
    };
  }, []);
}

const askId = () => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

function SyncProgress() {
  const [follow, setFollow] = useState(FOLLOW_START);
  const state = follow.shown;
  useTheme();

  useEffect(() => {
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then((stop) => {
        if (live) stops.push(stop);
        else stop();
      });
    const listening = [
      keep(listen('sync-all-state', (p) => setFollow((f) => followAllState(f, p as SyncAllStatePayload)))),
      // A delivery's events at once: one redraw for a run of fetched messages.
      keep(
        listenBatch('sync-event', (ps) =>
          setFollow((f) => ps.reduce<ProgressFollow>((g, p) => followEvent(g, p as SyncEventPayload), f)),
        ),
      ),
      keep(listen(PROGRESS_ASK, (p) => setFollow((f) => followQuestion(f, p)))),
      keep(listen(PROGRESS_STATE, (p) => setFollow((f) => followAnswer(f, p)))),
    ];
    // The page may have come after the run's first events, or after its
    // end: once it hears everything it asks the main page where the run is.
    Promise.all(listening)
      .then(() => {
        if (!live) return;
        const question: ProgressQuestion = { id: askId() };
        setFollow((f) => followAsking(f, question.id));
        emit(PROGRESS_ASK, question).catch(() => {});
      })
      .catch(() => {});
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, []);

  const hide = () => api.hideSyncWindow().catch(() => {});
  const { current, finished, cancelling } = state;
  const running = current !== null && !finished;
  const title = running ? `收取邮件 - ${current.email}` : '收取邮件';
  const percent = progressPercent(state);

  const cancel = () => {
    if (!current || state.cancelling) return;
    setFollow(followCancel);
    api.cancelSyncCmd(current.accountId).catch(() => {});
  };

  return (
    <div class="sync-frame">
      <div
        class="sync-titlebar"
        onMouseDown={(e) => {
          if (e.button === 0 && !(e.target as Element).closest('button'))
            currentWindow.startDragging().catch(() => {});
        }}
      >
        <div class="sync-title">{title}</div>
        <button type="button" class="sync-tbtn" title="最小化" onClick={() => currentWindow.minimize().catch(() => {})}>
          —
        </button>
        <button type="button" class="sync-tbtn" title="隐藏（后台继续）" onClick={hide}>
          ✕
        </button>
      </div>
      <div class="sync-body">{finished ? <Summary summary={state.summary} /> : <Progress state={state} percent={percent} />}</div>
      <div class="sync-footer">
        {finished ? (
          <button type="button" class="sync-btn sync-btn-primary" onClick={hide}>
            关闭
          </button>
        ) : (
          <button type="button" class="sync-btn sync-btn-outline" disabled={cancelling} onClick={cancel}>
            {cancelling ? '取消中…' : '取消'}
          </button>
        )}
      </div>
    </div>
  );
}

function Progress({ state, percent }: { state: SyncPageState; percent: number }) {
  const { current, cancelling, folder, count } = state;
  const counted = count > 0 ? ` · 已拉取 ${count} 封` : '';
  const activity = cancelling ? '正在取消（已收取数据保留）…' : folder ? `正在收取：${folder}` : '检查文件夹状态…';
  return (
    <>
      <div class="sync-line">{current ? `第 ${current.index + 1}/${current.total} 个账号 · ${current.email}` : '准备中…'}</div>
      <div class="sync-line">{activity + counted}</div>
      <div class="sync-track">
        <div class="sync-fill" style={{ width: `${Math.max(MIN_BAR_PERCENT, percent)}%` }} />
      </div>
      {current?.state === 'failed' && <div class="sync-line sync-failed">{`该账号收取失败：${current.detail}`}</div>}
    </>
  );
}

function Summary({ summary }: { summary: string }) {
  if (summary === '')
    return (
      <div class="sync-result">
        <span class="sync-mark sync-ok">✓</span>
        <span class="sync-result-text">任务成功完成</span>
      </div>
    );
  const { failed, lines } = summaryParts(summary);
  return (
    <>
      <div class="sync-result">
        <span class="sync-mark sync-bad">✕</span>
        <span class="sync-result-text">{`收取完成（${failed} 个账号失败）`}</span>
      </div>
      <div class="sync-summary">
        {lines.map((line, i) => (
          <div key={i}>{line}</div>
        ))}
      </div>
    </>
  );
}

mountSmallPage(<SyncProgress />);
