// The reading options of the advanced tab.

import { useT } from '../../../lib/i18n/context';
import { actions, useApp } from '../../../lib/store';
import { Card, Row } from '../parts/Card';
import { Switch } from '../parts/Switch';

export function ReadingCard() {
  const t = useT();
  const plain = useApp((s) => s.plainTextRead);
  const markRead = useApp((s) => s.markReadOnOpen);
  const a = actions();
  return (
    <Card title={t('settings.tabAdvanced')}>
      <Row label={t('advanced.plainTextRead')}>
        <Switch
          on={plain}
          label={t('advanced.plainTextRead')}
          title={t('advanced.plainTextReadTip')}
          onToggle={() => void a.setPlainTextRead(!plain)}
        />
      </Row>
      <Row label={t('advanced.markReadOnView')}>
        <Switch on={markRead} label={t('advanced.markReadOnView')} onToggle={() => void a.setMarkReadOnOpen(!markRead)} />
      </Row>
      <p class="card-note">{t('advanced.shortcutNote')}</p>
    </Card>
  );
}
