// The settings page: a header, the tab row and the current tab's cards. It
// holds the update card's state, so that a check or an update in progress
// goes on while the user looks at another tab.

import { useState } from 'preact/hooks';
import { useT } from '../../lib/i18n/context';
import { actions } from '../../lib/store';
import './settings.css';
import { AccountsTab } from './accounts/AccountsTab';
import { AboutCard } from './general/AboutCard';
import { AccentColorCard } from './general/AccentColorCard';
import { AppearanceCard } from './general/AppearanceCard';
import { ComposeCard } from './general/ComposeCard';
import { NotificationsCard } from './general/NotificationsCard';
import { ReadingCard } from './general/ReadingCard';
import { ToolbarCard } from './general/ToolbarCard';
import { NetworkTab } from './network/NetworkTab';
import { RulesTab } from './rules/RulesTab';
import { MasterPasswordCard } from './security/MasterPasswordCard';
import { PgpCard } from './security/PgpCard';
import { PresenceCard } from './security/PresenceCard';
import { TABS, type TabId } from './tabs';
import { UpdateCard } from './update/UpdateCard';
import { useUpdater } from './update/useUpdater';

export function SettingsPage() {
  const t = useT();
  const [tab, setTab] = useState<TabId>('general');
  const updater = useUpdater();

  return (
    <section class="settings-page" aria-label={t('settings.title')}>
      <header class="settings-head">
        <h2 class="settings-title">⚙ {t('settings.title')}</h2>
        <button type="button" class="btn btn-primary" onClick={() => actions().setView('mail')}>
          ← {t('settings.back')}
        </button>
      </header>
      <nav class="settings-tabs" role="tablist">
        {TABS.map(({ id, label }) => (
          <button
            key={id}
            type="button"
            role="tab"
            class={`settings-tab ${id === tab ? 'tab-on' : ''}`}
            aria-selected={id === tab}
            onClick={() => setTab(id)}
          >
            {t(label)}
          </button>
        ))}
      </nav>
      <div class="settings-body" role="tabpanel" data-tab={tab}>
        {tab === 'general' && (
          <>
            <AppearanceCard />
            <AccentColorCard />
            <NotificationsCard />
            <UpdateCard u={updater} />
            <ToolbarCard />
            <AboutCard />
          </>
        )}
        {tab === 'accounts' && <AccountsTab />}
        {tab === 'rules' && <RulesTab />}
        {tab === 'compose' && <ComposeCard />}
        {tab === 'network' && <NetworkTab />}
        {tab === 'security' && (
          <>
            <PresenceCard />
            <PgpCard />
          </>
        )}
        {tab === 'advanced' && (
          <>
            <ReadingCard />
            <MasterPasswordCard />
          </>
        )}
      </div>
    </section>
  );
}
