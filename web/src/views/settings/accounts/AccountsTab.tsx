// The accounts tab: one row per account with its list snippet switch, a fetch,
// a new password and the removal.

import { useState } from 'preact/hooks';
import { useT } from '../../../lib/i18n/context';
import { actions, shallow, useApp } from '../../../lib/store';
import type { AccountDto } from '../../../lib/types';
import { Card } from '../parts/Card';
import { Switch } from '../parts/Switch';
import { DeleteAccountDialog } from './DeleteAccountDialog';
import { ReauthDialog } from './ReauthDialog';

function AccountRow({ account, onReauth, onDelete }: { account: AccountDto; onReauth: () => void; onDelete: () => void }) {
  const t = useT();
  const summaryOn = useApp((s) => s.summaryOn[String(account.id)] === true);
  const syncActive = useApp((s) => s.syncActive);
  const a = actions();
  return (
    <li class="account-row" data-account={account.id}>
      <span class="account-dot" style={{ background: account.color || 'var(--c-primary)' }} />
      <span class="account-names">
        <strong>{account.displayName || account.email}</strong>
        <span class="muted">{account.email}</span>
      </span>
      <span class="settings-chip">{account.provider}</span>
      <span class="account-summary">
        <span class="row-label">{t('settings.summaryOn')}</span>
        <Switch on={summaryOn} label={t('settings.summaryOn')} onToggle={() => void a.setSummaryOn(account.id, !summaryOn)} />
      </span>
      <span class="account-actions">
        <button type="button" class="btn" disabled={syncActive} onClick={() => void a.syncAccount(account.id)}>
          ⇄ {t('settings.accountSync')}
        </button>
        <button type="button" class="btn" title={t('settings.reauthHint')} onClick={onReauth}>
          🔑 {t('settings.accountReauth')}
        </button>
        <button type="button" class="btn" title={t('settings.deleteHint')} onClick={onDelete}>
          🗑 {t('settings.accountDelete')}
        </button>
      </span>
    </li>
  );
}

export function AccountsTab() {
  const t = useT();
  const accounts = useApp((s) => s.accounts, shallow);
  const [reauth, setReauth] = useState<AccountDto | null>(null);
  const [deleting, setDeleting] = useState<AccountDto | null>(null);
  return (
    <Card title={t('settings.accounts')}>
      {accounts.length === 0 ? (
        <p class="card-note">{t('list.emptyHint')}</p>
      ) : (
        <ul class="account-rows">
          {accounts.map((account) => (
            <AccountRow
              key={account.id}
              account={account}
              onReauth={() => setReauth(account)}
              onDelete={() => setDeleting(account)}
            />
          ))}
        </ul>
      )}
      <button type="button" class="btn btn-primary add-account" onClick={() => actions().openWizard()}>
        ＋ {t('wizard.title')}
      </button>
      {reauth && <ReauthDialog account={reauth} onClose={() => setReauth(null)} />}
      {deleting && <DeleteAccountDialog account={deleting} onClose={() => setDeleting(null)} />}
    </Card>
  );
}
