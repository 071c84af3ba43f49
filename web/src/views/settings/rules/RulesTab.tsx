// The rules tab: the stored rules with their switch, summary, edit and
// delete, or the form of one rule.

import { useEffect, useState } from 'preact/hooks';
import type { Translate } from '../../../lib/i18n';
import { useT } from '../../../lib/i18n/context';
import { actions, shallow, useApp } from '../../../lib/store';
import type { FolderDto, RuleDto } from '../../../lib/types';
import { folderLabel } from '../../folder-pane/folder-rows';
import { Card } from '../parts/Card';
import { DeleteInPlace } from '../parts/DeleteInPlace';
import { formAction, formConditions, type FormAction, type FormCondition } from './rule-form';
import { RuleEditor } from './RuleEditor';

export function conditionsText(conditions: readonly FormCondition[], t: Translate): string {
  if (conditions.length === 0) return t('rules.unnamed');
  return conditions
    .map((c) =>
      c.kind === 'attach'
        ? t('rules.condHasAttach')
        : `${t(c.kind === 'sender' ? 'rules.condFrom' : 'rules.condSubject')} "${c.keyword}"`,
    )
    .join(` ${t('rules.andJoin')} `);
}

export function actionText(action: FormAction, folders: readonly FolderDto[], t: Translate): string {
  switch (action.kind) {
    case 'move': {
      const folder = folders.find((f) => f.id === action.folderId);
      return `${t('rules.actMove')}${t('common.colon')}${folder ? folderLabel(folder, t) : t('rules.selectFolder')}`;
    }
    case 'read':
      return t('rules.actRead');
    case 'star':
      return t('rules.actStar');
    case 'delete':
      return t('rules.actDelete');
  }
}

type Editing = { rule: RuleDto | null } | null;

export function RulesTab() {
  const t = useT();
  const rules = useApp((s) => s.rules, shallow);
  const folders = useApp((s) => s.folders, shallow);
  const [loaded, setLoaded] = useState(false);
  const [editing, setEditing] = useState<Editing>(null);
  const [asking, setAsking] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    actions()
      .loadRules()
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, []);

  if (editing) return <RuleEditor editing={editing.rule} onClose={() => setEditing(null)} />;

  const a = actions();
  return (
    <Card title={t('rules.title')} hint={t('rules.hint')}>
      <button type="button" class="btn btn-primary" onClick={() => setEditing({ rule: null })}>
        ＋ {t('rules.new')}
      </button>
      {loaded && rules.length === 0 && <p class="card-note">{t('rules.empty')}</p>}
      <ul class="rule-rows">
        {rules.map((rule) => (
          <li key={rule.id} class={`rule-row ${rule.enabled ? '' : 'rule-off'}`} data-rule={rule.id}>
            <input
              type="checkbox"
              checked={rule.enabled}
              title={rule.enabled ? t('rules.enabled') : t('rules.disabled')}
              aria-label={rule.enabled ? t('rules.enabled') : t('rules.disabled')}
              onChange={() => void a.toggleRule(rule.id, !rule.enabled)}
            />
            <strong class="rule-name">{rule.name || t('rules.unnamed')}</strong>
            <span class="rule-summary">
              {conditionsText(formConditions(rule.conditions), t)} → {actionText(formAction(rule.actions), folders, t)}
            </span>
            <span class="rule-buttons">
              <button type="button" class="btn" onClick={() => setEditing({ rule })}>
                {t('rules.edit')}
              </button>
              <DeleteInPlace
                asking={asking === rule.id}
                onAsk={() => setAsking(rule.id)}
                onCancel={() => setAsking(null)}
                onConfirm={() => {
                  setAsking(null);
                  void a.removeRule(rule.id);
                }}
              />
            </span>
          </li>
        ))}
      </ul>
    </Card>
  );
}
