// The settings page's tabs, left to right. The page opens on the first.

import type { DictKey } from '../../lib/i18n';

export type TabId = 'general' | 'accounts' | 'rules' | 'compose' | 'network' | 'security' | 'advanced';

export const TABS: readonly { id: TabId; label: DictKey }[] = [
  { id: 'general', label: 'settings.tabGeneral' },
  { id: 'accounts', label: 'settings.tabAccounts' },
  { id: 'rules', label: 'settings.tabRules' },
  { id: 'compose', label: 'settings.tabCompose' },
  { id: 'network', label: 'settings.tabNetwork' },
  { id: 'security', label: 'settings.tabSecurity' },
  { id: 'advanced', label: 'settings.tabAdvanced' },
];
