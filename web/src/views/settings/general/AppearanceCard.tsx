// Theme, language and reading layout.

import type { Lang } from '../../../lib/i18n';
import { useT } from '../../../lib/i18n/context';
import { actions, useApp } from '../../../lib/store';
import type { ReaderLayout } from '../../../lib/store/settings';
import type { Theme } from '../../../lib/storage';
import { Card, Row } from '../parts/Card';
import { Choice } from '../parts/Choice';

// The language names read the same in every language.
const LANGUAGES: readonly { value: Lang; label: string }[] = [
  { value: 'zh', label: '简体中文' },
  { value: 'zh-TW', label: '繁體中文' },
  { value: 'en', label: 'English' },
];

export function AppearanceCard() {
  const t = useT();
  const theme = useApp((s) => s.theme);
  const lang = useApp((s) => s.lang);
  const layout = useApp((s) => s.readerLayout);
  const a = actions();
  const themes: { value: Theme; label: string }[] = [
    { value: 'light', label: t('settings.themeLight') },
    { value: 'dark', label: t('settings.themeDark') },
  ];
  const layouts: { value: ReaderLayout; label: string }[] = [
    { value: 'bottom', label: t('settings.layoutBottom') },
    { value: 'right', label: t('settings.layoutRight') },
    { value: 'list', label: t('settings.layoutList') },
  ];
  return (
    <Card title={t('settings.appearance')}>
      <Row label={t('settings.theme')}>
        <Choice label={t('settings.theme')} options={themes} value={theme} onChoose={(v) => a.setTheme(v)} />
      </Row>
      <Row label={t('settings.language')}>
        <Choice label={t('settings.language')} options={LANGUAGES} value={lang} onChoose={(v) => a.setLang(v)} />
      </Row>
      <Row label={t('settings.layout')}>
        <Choice
          label={t('settings.layout')}
          options={layouts}
          value={layout}
          onChoose={(v) => void a.setReaderLayout(v)}
        />
      </Row>
      <p class="card-note">{t('settings.layoutHint')}</p>
    </Card>
  );
}
