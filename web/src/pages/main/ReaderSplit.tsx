// The thread list beside or above the reader pane, with the resizer on the
// pane's inner edge and the strip that stands in for a hidden pane.

import { useRef } from 'preact/hooks';
import { useT } from '../../lib/i18n/context';
import { actions, appStore, useApp } from '../../lib/store';
import { ReaderPane } from '../../views/reader/ReaderPane';
import { ThreadList } from '../../views/thread-list/ThreadList';

// A press that moves no further than this (horizontal plus vertical) is a click.
const DRAG_THRESHOLD = 3;

export const clampWidth = (w: number) => Math.min(900, Math.max(320, w));
export const clampHeight = (h: number) => Math.min(720, Math.max(240, h));

const appStoreSet = appStore.setState;

export function ReaderSplit() {
  const t = useT();
  const layout = useApp((s) => s.readerLayout);
  const collapsed = useApp((s) => s.readerCollapsed);
  const width = useApp((s) => s.readerWidth);
  const height = useApp((s) => s.readerHeight);
  const multi = useApp((s) => s.multiSelectedIds.length > 0);
  const drag = useRef<{ x: number; y: number; start: number; moved: boolean } | null>(null);

  const showPane = !multi && layout !== 'list' && !collapsed;
  const showStrip = multi || (layout !== 'list' && collapsed);
  const bottom = layout === 'bottom';

  const expand = () => {
    appStoreSet({ multiSelectedIds: [], readerCollapsed: false });
    actions().saveUiPatch({ readerCollapsed: false }).catch(() => {});
  };

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    (e.currentTarget as Element).setPointerCapture(e.pointerId);
    drag.current = { x: e.clientX, y: e.clientY, start: bottom ? height : width, moved: false };
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.abs(dx) + Math.abs(dy) <= DRAG_THRESHOLD) return;
    d.moved = true;
    if (bottom) appStoreSet({ readerHeight: clampHeight(d.start - dy) });
    else appStoreSet({ readerWidth: clampWidth(d.start - dx) });
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    const s = actions();
    if (!d.moved) {
      appStoreSet({ readerCollapsed: true });
      s.saveUiPatch({ readerCollapsed: true }).catch(() => {});
    } else if (bottom) s.saveUiPatch({ readerHeight: s.readerHeight }).catch(() => {});
    else s.saveUiPatch({ readerWidth: s.readerWidth }).catch(() => {});
  };

  return (
    <div class={`main-area ${bottom ? 'layout-bottom' : 'layout-right'}`}>
      <ThreadList />
      {showPane && (
        <div class="reader-pane" style={bottom ? { height: `${height}px` } : { width: `${width}px` }}>
          <div
            class={`resizer ${bottom ? 'resizer-h' : 'resizer-v'}`}
            title={t('layout.resizeHint')}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={() => (drag.current = null)}
          />
          <ReaderPane />
        </div>
      )}
      {showStrip && (
        <div
          class={`expand-strip ${bottom ? 'strip-h' : 'strip-v'}`}
          title={t('layout.expandHint')}
          role="button"
          onClick={expand}
        />
      )}
    </div>
  );
}
