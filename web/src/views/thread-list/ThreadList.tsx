// The thread list: one page of the selected folder's threads (or of the
// search results over the account), virtualised, with resizable columns,
// single and multiple selection, keyboard moves, dragging to folders and
// the pager.

import { Component } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Pager } from '../../components/Pager';
import { formatSize, formatTime } from '../../lib/format';
import { useLang, useT } from '../../lib/i18n/context';
import { lineText, senderName } from '../../lib/mail-text';
import { actions, appStore, shallow, useApp } from '../../lib/store';
import { FLAG_FLAGGED, isUnreadRow, selectedRole, snippetsShown } from '../../lib/store/slices/threads';
import type { ThreadSummaryDto } from '../../lib/types';
import { useVirtualList } from '../../lib/virtual-list';
import { openReaderWindow } from '../reader-window/open';
import { CHECK_COL, dragWidth, fitWidth, gridTemplate, MIN_CONTENT, SAVE_DELAY_MS, type Column } from './columns';
import { highlight } from './highlight';
import { ThreadMenu, type ThreadMenuAt } from './ThreadMenu';
import './thread-list.css';

export const THREAD_DRAG_TYPE = 'application/x-orvan-threads';
export const PER_PAGE_CHOICES = [20, 50, 100] as const;
// Rows rendered beyond each end of the view once the list's first screen
// is painted; in the frame after, every row of the page (100 at most). A
// scroll frame then only paints: with the rows around the view alone, each
// frame also rendered the rows coming into view and laid them out, some
// 3 ms of WebKit's frame.
const OVERSCAN = 12;

// Rows are laid out at exactly the height the virtualiser estimates: it
// need not measure them, and a screen of rows is laid out once.
const rowHeight = (snippets: boolean) => (snippets ? 48 : 40);
// The column header above the rows, in the same scrolling box: the rows
// start this far down it. Known here, the first render of a list places its
// rows right; read from the page, it was 0 then, as the header comes with
// the first rows, and every render read the layout.
const HEAD_HEIGHT = 30;

function senderCell(row: ThreadSummaryDto): string {
  const name = lineText(senderName(row.fromText)) || '—';
  return row.messageCount > 1 ? `${name} (${row.messageCount})` : name;
}

export function ThreadList() {
  const t = useT();
  const s = useApp(
    (st) => ({
      threads: st.threads,
      loading: st.threadsLoading,
      total: st.threadsTotal,
      page: st.threadPage,
      perPage: st.threadPerPage,
      searchActive: st.searchActive,
      multi: st.multiSelectedIds,
      widths: st.threadColWidths,
      snippets: snippetsShown(st),
    }),
    shallow,
  );
  const scrollRef = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<ThreadMenuAt | null>(null);
  const multiMode = s.multi.length > 0;
  const check = multiMode ? CHECK_COL : 0;

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const a = actions();
    let handled = true;
    if (e.key === 'ArrowDown' || e.key === 'j') void a.openAdjacentThread(1);
    else if (e.key === 'ArrowUp' || e.key === 'k') void a.openAdjacentThread(-1);
    else if (e.key === 'Enter') void a.openSelectedThread();
    else handled = false;
    if (handled) {
      // The window's own shortcuts see these keys handled already.
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const empty = s.threads.length === 0 && !s.loading;

  return (
    <section class={`thread-list ${s.loading ? 'is-loading' : ''}`} aria-label="threads" aria-busy={s.loading}>
      {multiMode && <MultiBar n={s.multi.length} />}
      <div
        ref={scrollRef}
        class="tl-scroll"
        tabIndex={0}
        onKeyDown={onKeyDown}
        style={{ '--tl-cols': gridTemplate(check, s.widths) }}
      >
        <div class="tl-content" style={{ minWidth: `${MIN_CONTENT}px` }}>
          {s.threads.length > 0 && (
            <ColumnHeader t={t} snippets={s.snippets} check={check} threads={s.threads} scrollRef={scrollRef} />
          )}
          <ThreadRows scrollRef={scrollRef} onMenu={setMenu} />
        </div>
        {empty && (
          <div class="tl-empty empty-state">
            {s.searchActive ? (
              <p>{t('list.noResults')}</p>
            ) : (
              <>
                <p class="empty-state-title">{t('list.empty')}</p>
                <p>{t('list.emptyHint')}</p>
              </>
            )}
          </div>
        )}
      </div>
      {s.total > 1 && (
        <Pager
          class="tl-pager"
          total={s.total}
          perPage={s.perPage}
          page={s.page}
          sizes={PER_PAGE_CHOICES}
          showingKey="list.showing"
          unitKey="list.perPageUnit"
          onPage={(p) => void actions().setThreadPage(p)}
          onPerPage={(n) => void actions().setThreadPerPage(n)}
        />
      )}
      {menu && <ThreadMenu at={menu} onClose={() => setMenu(null)} />}
    </section>
  );
}

// The rows of the list in view and around it. The virtualiser is here, not
// in the list: a scroll frame that brings other rows into view renders only
// these again, not the column header, the pager and the rest.
interface ThreadRowsProps {
  scrollRef: { current: HTMLDivElement | null };
  onMenu: (at: ThreadMenuAt) => void;
}

function ThreadRows({ scrollRef, onMenu }: ThreadRowsProps) {
  const t = useT();
  const s = useApp(
    (st) => ({
      threads: st.threads,
      loading: st.threadsLoading,
      searchActive: st.searchActive,
      searchQuery: st.searchQuery,
      selectedThreadId: st.selectedThreadId,
      multi: st.multiSelectedIds,
      readSet: st.readSet,
      snippets: snippetsShown(st),
      role: selectedRole(st),
      listKey: `${st.selectedAccountId}/${st.selectedFolderId}/${st.threadPage}/${st.searchActive ? st.searchQuery : ''}`,
    }),
    shallow,
  );
  const multiMode = s.multi.length > 0;

  // A list's first screen renders only the rows in view; those around them
  // come once it has been painted, and the rest of the page's rows in the
  // frame after. They are more than the rows in view, and laying out their
  // text held the first screen back.
  // Not an effect: the list renders again within its first frame (its
  // pager comes with the rows and shortens it), and Preact runs a
  // component's waiting effects before it renders it again.
  const [around, setAround] = useState<{ key: string; rows: number } | null>(null);
  const aroundRows = around?.key === s.listKey ? around.rows : 0;
  const shown = !s.loading && s.threads.length > 0;
  useLayoutEffect(() => {
    if (!shown || aroundRows >= s.threads.length) return;
    let later: ReturnType<typeof setTimeout> | undefined;
    // A task posted from a frame's animation callback runs once that frame
    // has been painted.
    const frame = requestAnimationFrame(() => {
      const rows = aroundRows === 0 ? OVERSCAN : s.threads.length;
      later = setTimeout(() => setAround({ key: s.listKey, rows }));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(later);
    };
  }, [shown, s.listKey, aroundRows, s.threads.length]);

  const virtualizer = useVirtualList({
    count: s.threads.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight(s.snippets),
    overscan: aroundRows,
    getItemKey: (i) => s.threads[i]?.threadId ?? i,
    scrollMargin: s.threads.length > 0 ? HEAD_HEIGHT : 0,
  });

  // The rows' height changes when the snippet line comes or goes.
  useLayoutEffect(() => virtualizer.measure(), [s.snippets]);

  // The remembered offset comes back on the first frame after the list is
  // shown, and is kept when the list goes away.
  useEffect(() => {
    const el = scrollRef.current;
    const frame = requestAnimationFrame(() => {
      if (el) el.scrollTop = appStore.getState().listScrollTop;
    });
    return () => {
      cancelAnimationFrame(frame);
      if (el) actions().saveListScroll(el.scrollTop);
    };
  }, []);

  // Another folder, page or search starts at the top.
  const shownKey = useRef(s.listKey);
  useEffect(() => {
    if (shownKey.current === s.listKey) return;
    shownKey.current = s.listKey;
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [s.listKey]);

  // The open thread stays in view as the keyboard moves it.
  useEffect(() => {
    const at = s.threads.findIndex((r) => r.threadId === s.selectedThreadId);
    if (at >= 0) virtualizer.scrollToIndex(at, { align: 'auto' });
  }, [s.selectedThreadId]);

  const items = virtualizer.getVirtualItems();
  return (
    <div
      class="tl-rows"
      role="listbox"
      aria-multiselectable="true"
      style={{
        height: `${virtualizer.getTotalSize()}px`,
        gridTemplateRows: `repeat(${s.threads.length}, ${rowHeight(s.snippets)}px)`,
      }}
    >
      {items.map((item) => {
        const row = s.threads[item.index];
        if (!row) return null;
        return (
          <ListRow
            key={item.key}
            t={t}
            row={row}
            index={item.index}
            unread={isUnreadRow(s, row, s.role)}
            selected={row.threadId === s.selectedThreadId}
            picked={s.multi.includes(row.threadId)}
            multiMode={multiMode}
            snippets={s.snippets}
            query={s.searchActive ? s.searchQuery : ''}
            onMenu={onMenu}
          />
        );
      })}
    </div>
  );
}

type T = ReturnType<typeof useT>;

function onRowClick(e: MouseEvent, row: ThreadSummaryDto) {
  const a = actions();
  if (e.ctrlKey || e.metaKey) a.multiSelect(row.threadId, 'toggle');
  else if (e.shiftKey) a.multiSelect(row.threadId, 'range');
  else {
    if (appStore.getState().multiSelectedIds.length > 0) a.clearMultiSelect();
    void a.openThread(row);
  }
}

function onDragStart(e: DragEvent, row: ThreadSummaryDto) {
  if (!e.dataTransfer) return;
  e.dataTransfer.setData(THREAD_DRAG_TYPE, String(row.threadId));
  e.dataTransfer.effectAllowed = 'move';
}

interface ListRowProps extends RowProps {
  index: number;
  selected: boolean;
  onMenu: (at: ThreadMenuAt) => void;
}

// One row of the list, placed on its line of the rows' grid. Rows that
// stay are left alone unless what they show has changed. Not positioned
// (nor clipping): each such row was a layer of its own, whose place every
// frame of a scroll updated, 100 of them once the page's rows are all in.
class ListRow extends Component<ListRowProps> {
  override shouldComponentUpdate(next: ListRowProps): boolean {
    // A loop over the keys: entries() made an array for every property of
    // every row in each scroll frame.
    const now = this.props as unknown as Record<string, unknown>;
    const want = next as unknown as Record<string, unknown>;
    for (const key in want) if (now[key] !== want[key]) return true;
    return false;
  }

  override render({ t, row, index, unread, selected, picked, multiMode, snippets, query, onMenu }: ListRowProps) {
    return (
      <div
        data-index={index}
        role="option"
        aria-selected={selected || picked}
        class={`tl-row ${unread ? 'unread' : ''} ${selected ? 'selected' : ''} ${picked ? 'picked' : ''}`}
        style={{ gridRow: `${index + 1}`, height: `${rowHeight(snippets)}px` }}
        draggable={multiMode}
        onDragStart={(e) => onDragStart(e, row)}
        onMouseDown={(e) => {
          if (e.shiftKey) e.preventDefault();
        }}
        onClick={(e) => onRowClick(e, row)}
        onDblClick={() => openReaderWindow(row.lastMessageId)}
        onContextMenu={(e) => {
          e.preventDefault();
          onMenu({ row, x: e.clientX, y: e.clientY });
        }}
      >
        <ThreadRow t={t} row={row} unread={unread} picked={picked} multiMode={multiMode} snippets={snippets} query={query} />
      </div>
    );
  }
}

interface RowProps {
  t: T;
  row: ThreadSummaryDto;
  unread: boolean;
  picked: boolean;
  multiMode: boolean;
  snippets: boolean;
  query: string;
}

function ThreadRow({ t, row, unread, picked, multiMode, snippets, query }: RowProps) {
  const subject = lineText(row.subject) || '(无主题)';
  const snippet = lineText(row.snippet);
  const size = Number(row.totalSize);
  const at = Number(row.lastAt);
  const lang = useLang();
  return (
    <>
      <span class="tl-check">
        {multiMode && (
          <input
            type="checkbox"
            checked={picked}
            tabIndex={-1}
            onClick={(e) => {
              e.stopPropagation();
              actions().multiSelect(row.threadId, 'toggle');
            }}
          />
        )}
      </span>
      <span class="tl-from" title={lineText(row.fromText, 1000)}>
        <span class="tl-from-name">{lineText(senderName(row.fromText)) || '—'}</span>
        {row.messageCount > 1 && <span class="tl-count">({row.messageCount})</span>}
      </span>
      <span class="tl-subject-cell">
        <span class="tl-subject-line">
          <span class="tl-subject" title={lineText(row.subject, 1000)}>
            {subject}
          </span>
          {(Number(row.flags) & FLAG_FLAGGED) !== 0 && (
            <span class="tl-star" title={t('mark.starredTip')}>
              ★
            </span>
          )}
          {unread && <span class="tl-badge">{row.unreadCount}</span>}
          {row.hasAttachments && (
            <span class="tl-clip" title={t('list.attach')} aria-label={t('list.attach')}>
              📎
            </span>
          )}
        </span>
        {snippets && (
          <span class="tl-snippet">
            {query
              ? highlight(snippet, query).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : p.text))
              : snippet}
          </span>
        )}
      </span>
      <span class="tl-time">{Number.isFinite(at) && at > 0 ? formatTime(at, Date.now(), lang) : ''}</span>
      <span class="tl-size">{Number.isFinite(size) && size > 0 ? formatSize(size) : ''}</span>
    </>
  );
}

function MultiBar({ n }: { n: number }) {
  const t = useT();
  return (
    <div class="tl-multibar" role="toolbar">
      <span class="tl-multi-count">{t('list.multiSelected', { n })}</span>
      <button type="button" class="btn btn-small" onClick={() => actions().setMoveAsk(true, 'move')}>
        📁 {t('list.moveSelected')}
      </button>
      <button type="button" class="btn btn-small btn-danger-outline" onClick={() => appStore.setState({ batchDeleteAsk: true })}>
        🗑 {t('list.batchDelete')}
      </button>
      <button type="button" class="btn btn-small" onClick={() => actions().clearMultiSelect()}>
        ✕ {t('list.multiCancel')}
      </button>
    </div>
  );
}

interface HeaderProps {
  t: T;
  snippets: boolean;
  check: number;
  threads: ThreadSummaryDto[];
  scrollRef: { current: HTMLDivElement | null };
}

function ColumnHeader({ t, snippets, check, threads, scrollRef }: HeaderProps) {
  const lang = useLang();
  const saveTimer = useRef<ReturnType<typeof setTimeout>>();
  const save = () => {
    clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(() => {
      actions().saveUiPatch({ threadColWidths: appStore.getState().threadColWidths }).catch(() => {});
    }, SAVE_DELAY_MS);
  };
  const setWidth = (column: Column, value: number) => {
    const current = appStore.getState().threadColWidths;
    if (current[column] !== value) appStore.setState({ threadColWidths: { ...current, [column]: value } });
  };

  const startDrag = (column: Column) => (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const handle = e.currentTarget as HTMLElement;
    handle.setPointerCapture(e.pointerId);
    const move = (ev: PointerEvent) => {
      const list = scrollRef.current?.getBoundingClientRect();
      if (!list) return;
      setWidth(column, dragWidth(column, ev.clientX, list, check, appStore.getState().threadColWidths));
    };
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      handle.removeEventListener('pointercancel', up);
      save();
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
    handle.addEventListener('pointercancel', up);
  };

  const fit = (column: Column) => () => {
    const texts = threads.map((row) =>
      column === 'from'
        ? senderCell(row)
        : column === 'time'
          ? formatTime(Number(row.lastAt), Date.now(), lang)
          : Number(row.totalSize) > 0
            ? formatSize(Number(row.totalSize))
            : '',
    );
    setWidth(column, fitWidth(column, texts));
    save();
  };

  const divider = (column: Column, side: 'left' | 'right') => (
    <span
      class={`tl-divider tl-divider-${side}`}
      role="separator"
      aria-orientation="vertical"
      onPointerDown={startDrag(column)}
      onDblClick={fit(column)}
    />
  );

  return (
    <div class="tl-head" role="row" style={{ height: `${HEAD_HEIGHT}px` }}>
      <span class="tl-check" />
      <span class="tl-from">
        {t('list.colFrom')}
        {divider('from', 'right')}
      </span>
      <span class="tl-subject-cell">{snippets ? t('list.colSubject') : t('list.colSubjectOnly')}</span>
      <span class="tl-time">
        {divider('time', 'left')}
        {t('list.colTime')}
      </span>
      <span class="tl-size">
        {divider('size', 'left')}
        {t('list.colSize')}
      </span>
    </div>
  );
}
