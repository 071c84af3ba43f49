// The main window's application: the layout regions, the overlays and the
// page-wide behaviour (theme, language to the tray, tray and reader events).

import { useEffect, useState } from 'preact/hooks';
import { ErrorDialog } from '../../components/ErrorDialog';
import { Toast } from '../../components/Toast';
import { LangProvider } from '../../lib/i18n/context';
import { api } from '../../lib/api';
import { listen, type Unlisten } from '../../lib/events';
import { actions, useApp } from '../../lib/store';
import { objectAnswer } from '../../lib/store/checks';
import { forwardSeed, replySeed } from '../../lib/compose';
import type { MessageViewDto } from '../../lib/types';
import { ComposeForm } from '../../views/compose/ComposeForm';
import { CommandPalette } from '../../views/toolbar/CommandPalette';
import { MailDialogs } from '../../views/toolbar/MailDialogs';
import { installShortcuts } from '../../views/toolbar/shortcuts';
import { OPEN_PALETTE_EVENT } from './TitleBar';
import { applyTheme } from '../../lib/theme';
import { OutboxPage } from '../../views/outbox/OutboxPage';
import { SettingsPage } from '../../views/settings/SettingsPage';
import { StatusBar } from '../../views/status-bar/StatusBar';
import { Toolbar } from '../../views/toolbar/Toolbar';
import { AccountWizard } from '../../views/settings/wizard/AccountWizard';
import { MailView } from './MailView';
import { TitleBar } from './TitleBar';

// Subscribes while mounted; a subscription that completes after the view
// has gone is released at once.
function useEvents(subscriptions: Record<string, (payload: unknown) => void>): void {
  useEffect(() => {
    let live = true;
    const stops: Unlisten[] = [];
    for (const [event, handler] of Object.entries(subscriptions))
      listen(event, handler)
        .then((stop) => (live ? stops.push(stop) : stop()))
        .catch(() => {});
    return () => {
      live = false;
      stops.forEach((stop) => stop());
    };
  }, []);
}

// The browser's own menu only where text is edited; views open their own.
function suppressContextMenu(e: MouseEvent): void {
  const target = e.target as HTMLElement | null;
  if (!target) return;
  if (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable) return;
  e.preventDefault();
}

export function MainApp() {
  const lang = useApp((s) => s.lang);
  const theme = useApp((s) => s.theme);
  const view = useApp((s) => s.view);

  useEffect(() => applyTheme(theme), [theme]);

  useEffect(() => {
    api.setTrayLanguage(lang).catch(() => {});
  }, [lang]);

  const [paletteOpen, setPaletteOpen] = useState(false);
  useEffect(() => {
    const stopShortcuts = installShortcuts();
    const openPalette = () => setPaletteOpen(true);
    window.addEventListener(OPEN_PALETTE_EVENT, openPalette);
    return () => {
      stopShortcuts();
      window.removeEventListener(OPEN_PALETTE_EVENT, openPalette);
    };
  }, []);

  useEffect(() => {
    document.addEventListener('contextmenu', suppressContextMenu, true);
    return () => document.removeEventListener('contextmenu', suppressContextMenu, true);
  }, []);

  useEvents({
    'tray-fetch-all': () => actions().syncAllAccounts(),
    'tray-fetch-new': () => {
      const s = actions();
      const id = s.selectedAccountId ?? s.accounts[0]?.id;
      if (id === undefined) s.syncAllAccounts();
      else s.syncAccount(id);
    },
    'tray-compose-new': () => actions().openCompose(),
    'reader-win-compose': (payload) => {
      const { mode, mid } = (payload ?? {}) as { mode?: unknown; mid?: unknown };
      api
        .getMessage(Number(mid))
        .then((answer) => {
          const { record } = objectAnswer<MessageViewDto>('get_message', answer);
          actions().openCompose(mode === 'reply' ? replySeed(record) : forwardSeed(record));
        })
        .catch((e) => actions().showError(e));
    },
    'orvan-reader-changed': () => {
      actions().loadThreads(true).catch(() => {});
    },
  });

  return (
    <LangProvider lang={lang}>
      <div class="app-shell">
        <TitleBar />
        {view === 'mail' && <Toolbar />}
        <main class="app-body">
          {view === 'settings' ? <SettingsPage /> : view === 'outbox' ? <OutboxPage /> : <MailView />}
        </main>
        <StatusBar />
        <Overlays palette={paletteOpen} closePalette={() => setPaletteOpen(false)} />
      </div>
    </LangProvider>
  );
}

function Overlays({ palette, closePalette }: { palette: boolean; closePalette: () => void }) {
  const wizardOpen = useApp((s) => s.wizardOpen);
  const composeOpen = useApp((s) => s.composeOpen);
  // Each opening is a new form (the one it replaces was put away first).
  const composeGen = useApp((s) => s.composeGen);
  return (
    <>
      {composeOpen && <ComposeForm key={composeGen} />}
      {wizardOpen && <AccountWizard />}
      <ErrorDialog />
      <MailDialogs />
      {palette && <CommandPalette onClose={closePalette} />}
      <Toast />
    </>
  );
}
