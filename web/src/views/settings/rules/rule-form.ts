// The rule form's model and its mapping to and from stored rules. The back
// end knows more fields, operators and actions than the form offers: the
// form shows what it understands and saves only what it holds.

import type { FolderDto, Id, RuleAction, RuleCondition, RuleDto, RuleInputDto } from '../../../lib/types';

export type FormCondition = { kind: 'sender' | 'subject'; keyword: string } | { kind: 'attach' };

export type FormAction =
  | { kind: 'move'; folderId: Id | null }
  | { kind: 'read' }
  | { kind: 'star' }
  | { kind: 'delete' };

export interface RuleForm {
  name: string;
  conditions: FormCondition[];
  action: FormAction;
}

export const emptyCondition = (): FormCondition => ({ kind: 'sender', keyword: '' });

export const newRuleForm = (): RuleForm => ({ name: '', conditions: [emptyCondition()], action: { kind: 'read' } });

export const PRIORITY_STEP = 10;

// The stored conditions the form understands; the others are left out.
export function formConditions(conditions: readonly RuleCondition[]): FormCondition[] {
  const out: FormCondition[] = [];
  for (const c of conditions) {
    const value = c.value ?? '';
    if (c.field === 'from' && c.op === 'contains' && value !== '') out.push({ kind: 'sender', keyword: value });
    else if (c.field === 'subject' && c.op === 'contains' && value !== '') out.push({ kind: 'subject', keyword: value });
    else if (c.field === 'has_attachment') out.push({ kind: 'attach' });
  }
  return out;
}

// Only the first action counts; anything the form does not offer reads as
// "mark read".
export function formAction(actions: readonly RuleAction[]): FormAction {
  const first = actions[0];
  if (!first) return { kind: 'read' };
  switch (first.kind) {
    case 'move_to_folder': {
      const id = first.param === null || first.param.trim() === '' ? Number.NaN : Number(first.param);
      return { kind: 'move', folderId: Number.isFinite(id) ? id : null };
    }
    case 'mark_starred':
      return { kind: 'star' };
    case 'delete_local':
      return { kind: 'delete' };
    default:
      return { kind: 'read' };
  }
}

export function formFromRule(rule: RuleDto): RuleForm {
  const conditions = formConditions(rule.conditions);
  return {
    name: rule.name,
    conditions: conditions.length > 0 ? conditions : [emptyCondition()],
    action: formAction(rule.actions),
  };
}

export function storedConditions(conditions: readonly FormCondition[]): RuleCondition[] {
  return conditions.map((c) =>
    c.kind === 'attach'
      ? { field: 'has_attachment', op: 'equals', value: 'true' }
      : { field: c.kind === 'sender' ? 'from' : 'subject', op: 'contains', value: c.keyword.trim() },
  );
}

export function storedAction(action: FormAction): RuleAction {
  switch (action.kind) {
    case 'move':
      return { kind: 'move_to_folder', param: action.folderId === null ? null : String(action.folderId) };
    case 'read':
      return { kind: 'mark_read', param: null };
    case 'star':
      return { kind: 'mark_starred', param: null };
    case 'delete':
      return { kind: 'delete_local', param: null };
  }
}

export type RuleProblem = 'needCond' | 'needValue' | 'needFolder' | null;

export function ruleProblem(form: RuleForm): RuleProblem {
  if (form.conditions.length === 0) return 'needCond';
  if (form.conditions.some((c) => c.kind !== 'attach' && c.keyword.trim() === '')) return 'needValue';
  if (form.action.kind === 'move' && form.action.folderId === null) return 'needFolder';
  return null;
}

export function nextPriority(rules: readonly RuleDto[]): number {
  return rules.reduce((max, r) => Math.max(max, r.priority), 0) + PRIORITY_STEP;
}

// The rule as it is sent. A rule that moves mail into a folder belongs to that
// folder's account: stored for every account, it would try to move other
// accounts' mail into a folder they cannot reach.
export function ruleInput(
  form: RuleForm,
  editing: RuleDto | null,
  rules: readonly RuleDto[],
  folders: readonly FolderDto[],
  unnamed: string,
): RuleInputDto {
  const action = form.action;
  const target = action.kind === 'move' ? folders.find((f) => f.id === action.folderId) : undefined;
  const name = form.name.trim();
  return {
    accountId: target ? target.accountId : editing ? editing.accountId : null,
    name: name === '' ? unnamed : name,
    priority: editing ? editing.priority : nextPriority(rules),
    trigger: 'incoming',
    conditions: storedConditions(form.conditions),
    actions: [storedAction(form.action)],
    stopProcessing: editing ? editing.stopProcessing : false,
  };
}
