// Where the data lives, how the credentials are kept, and the privacy line.

import { useT } from '../../../lib/i18n/context';
import { useApp } from '../../../lib/store';
import { Card, Row } from '../parts/Card';
import { MODE_KEYS } from '../security/keystore-modes';

export function AboutCard() {
  const t = useT();
  const info = useApp((s) => s.info);
  // The kind's name is the store's own word; the page says what it means.
  const keystore = info ? MODE_KEYS[info.keystoreKind] : undefined;
  const mode =
    info?.dataMode === 'fallback'
      ? t('status.fallback')
      : info?.dataMode === 'explicit'
        ? `${t('settings.portableYes')}（--data-dir / OrvanData）`
        : t('settings.portableYes');
  return (
    <Card title={t('settings.about')}>
      <Row label={t('settings.keystore')}>
        <span class="about-keystore">{keystore ? t(keystore) : '—'}</span>
      </Row>
      <Row label={t('settings.dataDir')}>
        <span class="mono data-dir">
          {info?.dataDir || '—'} · {mode}
        </span>
      </Row>
      {info?.migratedFrom && (
        <p class="card-note">
          {t('status.migrated')} ← <span class="mono">{info.migratedFrom}</span>
        </p>
      )}
      <p class="card-note">{t('about.privacy')}</p>
    </Card>
  );
}
