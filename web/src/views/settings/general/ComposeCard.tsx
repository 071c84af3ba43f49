// The compose tab: the signature kept in page storage, and the reply header
// style, of which there is one.

import { useState } from 'preact/hooks';
import { useT } from '../../../lib/i18n/context';
import { readStored, writeStored } from '../../../lib/storage';
import { Card, Row } from '../parts/Card';

export const STORE_SIGNATURE = 'orvan.signature';

export function ComposeCard() {
  const t = useT();
  const [signature, setSignature] = useState(() => readStored(STORE_SIGNATURE) ?? '');
  return (
    <Card title={t('settings.tabCompose')}>
      <label class="field-block">
        <span class="row-label">{t('compose.signature')}</span>
        <textarea
          class="input textarea"
          rows={4}
          value={signature}
          placeholder={t('compose.signatureHint')}
          onInput={(e) => setSignature(e.currentTarget.value)}
          onBlur={() => writeStored(STORE_SIGNATURE, signature)}
        />
      </label>
      <p class="card-note">{t('compose.signatureNote')}</p>
      <Row label={t('compose.replyHeaderStyle')}>
        <button type="button" class="btn choice-btn choice-on" aria-pressed="true">
          {t('compose.replyHeaderAuto')}
        </button>
      </Row>
    </Card>
  );
}
