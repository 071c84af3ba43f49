// The form of one rule, new or edited: its name, its conditions (all must
// hold) and its one action.

import { useState } from 'preact/hooks';
import type { DictKey } from '../../../lib/i18n';
import { useT } from '../../../lib/i18n/context';
import { actions, shallow, useApp } from '../../../lib/store';
import type { RuleDto } from '../../../lib/types';
import { folderLabel } from '../../folder-pane/folder-rows';
import { Card } from '../parts/Card';
import {
  emptyCondition,
  formFromRule,
  newRuleForm,
  ruleInput,
  ruleProblem,
  type FormAction,
  type FormCondition,
  type RuleForm,
} from './rule-form';

const CONDITION_KINDS: readonly { kind: FormCondition['kind']; label: DictKey }[] = [
  { kind: 'sender', label: 'rules.condFrom' },
  { kind: 'subject', label: 'rules.condSubject' },
  { kind: 'attach', label: 'rules.condHasAttach' },
];

const ACTION_KINDS: readonly { kind: FormAction['kind']; label: DictKey }[] = [
  { kind: 'move', label: 'rules.actMove' },
  { kind: 'read', label: 'rules.actRead' },
  { kind: 'star', label: 'rules.actStar' },
  { kind: 'delete', label: 'rules.actDelete' },
];

const PROBLEM_KEYS: Record<NonNullable<ReturnType<typeof ruleProblem>>, DictKey> = {
  needCond: 'rules.needCond',
  needValue: 'rules.needValue',
  needFolder: 'rules.needFolder',
};

function blankCondition(kind: FormCondition['kind']): FormCondition {
  return kind === 'attach' ? { kind } : { kind, keyword: '' };
}

function blankAction(kind: FormAction['kind']): FormAction {
  return kind === 'move' ? { kind, folderId: null } : { kind };
}

export function RuleEditor({ editing, onClose }: { editing: RuleDto | null; onClose: () => void }) {
  const t = useT();
  const folders = useApp((s) => s.folders, shallow);
  const [form, setForm] = useState<RuleForm>(() => (editing ? formFromRule(editing) : newRuleForm()));
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const setCondition = (i: number, c: FormCondition) =>
    setForm((f) => ({ ...f, conditions: f.conditions.map((old, j) => (j === i ? c : old)) }));

  const save = async () => {
    const problem = ruleProblem(form);
    if (problem) return setError(t(PROBLEM_KEYS[problem]));
    setError('');
    const a = actions();
    const input = ruleInput(form, editing, a.rules, folders, t('rules.unnamed'));
    setSaving(true);
    const saved = editing ? await a.updateRule(editing.id, input) : await a.addRule(input);
    setSaving(false);
    if (!saved) return;
    a.showToast('rules.savedToast');
    onClose();
  };

  const action = form.action;
  return (
    <Card title={editing ? t('rules.formEdit') : t('rules.formNew')} class="rule-editor">
      <label class="field-block">
        <span class="row-label">{t('rules.name')}</span>
        <input
          class="input"
          value={form.name}
          placeholder={t('rules.namePlaceholder')}
          onInput={(e) => {
            const name = e.currentTarget.value;
            setForm((f) => ({ ...f, name }));
          }}
        />
      </label>
      <p class="card-note">{t('rules.andHint')}</p>
      <ul class="rule-conditions">
        {form.conditions.map((c, i) => (
          <li key={i} class="rule-condition">
            <select
              class="input"
              value={c.kind}
              aria-label={t('rules.andHint')}
              onChange={(e) => setCondition(i, blankCondition(e.currentTarget.value as FormCondition['kind']))}
            >
              {CONDITION_KINDS.map((k) => (
                <option key={k.kind} value={k.kind}>
                  {t(k.label)}
                </option>
              ))}
            </select>
            {c.kind === 'attach' ? (
              <span class="muted">{t('rules.condAttachNoValue')}</span>
            ) : (
              <input
                class="input rule-keyword"
                value={c.keyword}
                placeholder={t('rules.condValue')}
                aria-label={t('rules.condValue')}
                onInput={(e) => setCondition(i, { kind: c.kind, keyword: e.currentTarget.value })}
              />
            )}
            <button
              type="button"
              class="icon-btn"
              title={t('rules.removeCond')}
              aria-label={t('rules.removeCond')}
              disabled={form.conditions.length === 1}
              onClick={() => setForm((f) => ({ ...f, conditions: f.conditions.filter((_, j) => j !== i) }))}
            >
              ✕
            </button>
          </li>
        ))}
      </ul>
      <button
        type="button"
        class="btn"
        onClick={() => setForm((f) => ({ ...f, conditions: [...f.conditions, emptyCondition()] }))}
      >
        ＋ {t('rules.addCond')}
      </button>
      <div class="settings-row">
        <span class="row-label">{t('rules.actionLabel')}</span>
        <select
          class="input"
          value={action.kind}
          aria-label={t('rules.actionLabel')}
          onChange={(e) => setForm((f) => ({ ...f, action: blankAction(e.currentTarget.value as FormAction['kind']) }))}
        >
          {ACTION_KINDS.map((k) => (
            <option key={k.kind} value={k.kind}>
              {t(k.label)}
            </option>
          ))}
        </select>
        {action.kind === 'move' && (
          <select
            class="input"
            value={action.folderId === null ? '' : String(action.folderId)}
            aria-label={t('rules.selectFolder')}
            onChange={(e) => {
              const value = e.currentTarget.value;
              setForm((f) => ({ ...f, action: { kind: 'move', folderId: value === '' ? null : Number(value) } }));
            }}
          >
            <option value="">{t('rules.selectFolder')}</option>
            {folders.map((folder) => (
              <option key={folder.id} value={String(folder.id)}>
                {folderLabel(folder, t)}
              </option>
            ))}
          </select>
        )}
      </div>
      {action.kind === 'move' && folders.length === 0 && <p class="card-note">{t('rules.needAccountFirst')}</p>}
      {error !== '' && <p class="danger-text rule-error">{error}</p>}
      <div class="settings-row">
        <button type="button" class="btn btn-primary" disabled={saving} onClick={() => void save()}>
          {t('rules.save')}
        </button>
        <button type="button" class="btn" onClick={onClose}>
          {t('rules.cancel')}
        </button>
      </div>
    </Card>
  );
}
