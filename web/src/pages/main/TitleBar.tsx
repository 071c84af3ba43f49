// The top bar: a window drag region with the brand, the main actions, the
// account fetch buttons and the window's own buttons (the window has no
// system frame).

import { useEffect, useState } from 'preact/hooks';
import { logoFor } from '../../assets/logo';
import { useT } from '../../lib/i18n/context';
import { actions, shallow, useApp } from '../../lib/store';
import { appVersion, currentWindow } from '../../lib/window';

export const OPEN_PALETTE_EVENT = 'orvan-open-palette';

// Presses on these start no window drag.
const INTERACTIVE = 'button, input, select, textarea, a, [role="button"]';

export function TitleBar() {
  const t = useT();
  const theme = useApp((s) => s.theme);
  const view = useApp((s) => s.view);
  const syncActive = useApp((s) => s.syncActive);
  const accounts = useApp((s) => s.accounts, shallow);
  const [version, setVersion] = useState<string | null>(null);
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    appVersion()
      .then((v) => live && setVersion(v))
      .catch(() => {});
    const readMaximized = () => {
      currentWindow
        .isMaximized()
        .then((m) => live && setMaximized(m))
        .catch(() => {});
    };
    readMaximized();
    const stop = currentWindow.onResized(readMaximized);
    return () => {
      live = false;
      stop();
    };
  }, []);

  const a = actions();
  const settingsTitle = `Ctrl+, · ${view === 'settings' ? t('settings.back') : t('nav.settings')}`;

  return (
    <header
      class="title-bar"
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as Element).closest(INTERACTIVE))
          currentWindow.startDragging().catch(() => {});
      }}
    >
      <img class="title-logo" src={logoFor(theme === 'dark')} alt="Orvan" width={22} height={22} />
      <span class="title-brand">{t('app.title')}</span>
      {version !== null && <span class="version-badge">v{version}</span>}
      <button
        type="button"
        class="tb-btn palette-btn"
        title={t('palette.title')}
        onClick={() => window.dispatchEvent(new Event(OPEN_PALETTE_EVENT))}
      >
        ⌘ Ctrl+K
      </button>
      <div class="title-spacer" />
      <button type="button" class="tb-btn tb-primary" onClick={() => a.openCompose()}>
        ✚ {t('nav.compose')}
      </button>
      <button type="button" class="tb-btn" title="F5" onClick={() => a.refreshList()}>
        ⟳ {t('nav.refresh')}
      </button>
      {accounts.map((acc) => (
        <button
          key={acc.id}
          type="button"
          class="tb-btn account-btn"
          disabled={syncActive}
          onClick={() => a.syncAccount(acc.id)}
        >
          ⇄ {acc.displayName || acc.email}
        </button>
      ))}
      <button
        type="button"
        class="tb-btn"
        title={t('nav.theme')}
        onClick={() => a.setTheme(theme === 'dark' ? 'light' : 'dark')}
      >
        {theme === 'dark' ? '☀' : '☾'}
      </button>
      <button
        type="button"
        class={`tb-btn ${view === 'settings' ? 'tb-active' : ''}`}
        title={settingsTitle}
        onClick={() => a.setView(view === 'settings' ? 'mail' : 'settings')}
      >
        ⚙ {t('nav.settings')}
      </button>
      <button type="button" class="tb-btn" title="Ctrl+\" onClick={() => a.toggleSidebar()}>
        ☰
      </button>
      <div class="win-buttons">
        <button
          type="button"
          class="win-btn"
          title={t('win.minimize')}
          aria-label={t('win.minimize')}
          onClick={() => currentWindow.minimize().catch(() => {})}
        >
          ─
        </button>
        <button
          type="button"
          class="win-btn"
          title={maximized ? t('win.restore') : t('win.maximize')}
          aria-label={maximized ? t('win.restore') : t('win.maximize')}
          onClick={() => currentWindow.toggleMaximize().catch(() => {})}
        >
          {maximized ? '❐' : '□'}
        </button>
        <button
          type="button"
          class="win-btn win-close"
          title={t('win.close')}
          aria-label={t('win.close')}
          onClick={() => currentWindow.close().catch(() => {})}
        >
          ✕
        </button>
      </div>
    </header>
  );
}
