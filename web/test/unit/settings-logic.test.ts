// The settings page's rules of its own, without a browser: the rule form's
// mapping, the proxy form's checks, the update check's outcome and timing,
// the wizard's numbers and the OpenPGP card's texts.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import type { FolderDto, RuleDto } from '../../src/lib/types';
import { formFromStored, formProblem, setArgs, validPort, emptyProxyForm } from '../../src/views/settings/network/proxy-form';
import { formatFingerprint } from '../../src/views/settings/security/pgp-format';
import { moved, toggled } from '../../src/views/settings/general/ToolbarCard';
import { formAction, formConditions, nextPriority, ruleInput, ruleProblem } from '../../src/views/settings/rules/rule-form';
import { autoCheckDelay, barWidth, checkOutcome, lastCheckAt } from '../../src/views/settings/update/update-check';
import { fieldNumber } from '../../src/views/settings/update/IntervalFields';
import { nextColor, portNumber, windowDays } from '../../src/views/settings/wizard/wizard-form';

const HOUR = 3_600_000;

describe('update check', () => {
  const offer = { version: '0.7.0', notes: '', url: 'https://example.com/x', forced: false, minVersion: '' };
  it('offers a new version, tells about a skipped one unless forced, and takes null as newest', () => {
    assert.deepEqual(checkOutcome(offer, ''), { offer, status: 'avail', version: '0.7.0' });
    assert.deepEqual(checkOutcome(offer, '0.7.0'), { offer: null, status: 'avail', version: '0.7.0' });
    const forced = { ...offer, forced: true };
    assert.deepEqual(checkOutcome(forced, '0.7.0'), { offer: forced, status: 'avail', version: '0.7.0' });
    assert.deepEqual(checkOutcome(null, ''), { offer: null, status: 'ok', version: null });
    assert.deepEqual(checkOutcome({ ...offer, version: '' }, ''), { offer: null, status: 'ok', version: null });
  });

  it('times the automatic check from the last one', () => {
    const now = 1_000 * HOUR;
    const cases: [string, number, number, number][] = [
      ['never checked', 0, 24, 3_000],
      ['a period ago', now - 24 * HOUR, 24, 3_000],
      ['10 minutes ago', now - 600_000, 24, 24 * HOUR - 600_000],
      ['almost due', now - 24 * HOUR + 200, 24, 1_000],
      ['an interval below one hour counts as one', now - 30 * 60_000, 0, 30 * 60_000],
    ];
    for (const [name, last, hours, want] of cases) assert.equal(autoCheckDelay(last, now, hours), want, name);
    for (const stored of [null, '', 'abc', 'NaN']) assert.equal(lastCheckAt(stored), 0, String(stored));
    assert.equal(lastCheckAt('1700000000000'), 1_700_000_000_000);
  });

  it('keeps the bar between 3 and 100, and empty when the percent is unknown', () => {
    assert.deepEqual([null, 0, 1.2, 50, 140, Number.NaN].map(barWidth), [0, 3, 3, 50, 100, 0]);
  });

  it('reads interval fields as rounded numbers, 0 when not a number', () => {
    assert.deepEqual(['6', '5.6', '', 'x', ' 2 '].map(fieldNumber), [6, 6, 0, 0, 2]);
  });
});

describe('proxy form', () => {
  it('accepts ports of digits from 1 to 65535 only', () => {
    const cases: [string, boolean][] = [['1', true], ['65535', true], ['0', false], ['65536', false], ['8a', false], ['', false], ['-1', false], [' 80', false], ['1e3', false]];
    for (const [port, ok] of cases) assert.equal(validPort(port), ok, port);
  });

  it('loads a stored setting without its password, and anything else as no proxy', () => {
    const stored = formFromStored('{"mode":"custom","custom":{"kind":"http","host":"p.lan","port":3128,"username":"u"}}');
    assert.deepEqual(stored, { mode: 'custom', kind: 'http', host: 'p.lan', port: '3128', username: 'u', password: '' });
    assert.deepEqual(formFromStored('{"mode":"fancy","custom":null}'), emptyProxyForm());
    assert.deepEqual(formFromStored('{"mode":"custom","custom":{"kind":"gopher"}}').kind, 'socks5');
    assert.throws(() => formFromStored('not json'));
  });

  it('names the first problem of a custom proxy, and sends 0 as the port of any other mode', () => {
    const custom = { ...emptyProxyForm(), mode: 'custom' as const, host: '  ', port: '99999' };
    assert.equal(formProblem(custom), 'host');
    assert.equal(formProblem({ ...custom, host: 'h' }), 'port');
    assert.equal(formProblem({ ...custom, mode: 'system' }), null);
    assert.equal(setArgs({ ...custom, mode: 'none' }).port, 0);
    assert.deepEqual(setArgs({ ...custom, host: ' h ', port: '1080', username: '  ', password: ' p ' }), {
      mode: 'custom', kind: 'socks5', host: 'h', port: 1080, username: null, password: ' p ',
    });
  });
});

describe('rule form', () => {
  const stored = (extra: Partial<RuleDto>): RuleDto => ({
    id: 9, accountId: 1, name: 'r', priority: 30, enabled: true, trigger: 'both',
    conditions: [], actions: [], stopProcessing: true, ...extra,
  });
  const folder = (id: number, accountId: number): FolderDto => ({
    id, accountId, remoteName: 'X', displayName: 'X', specialUse: null, uidvalidity: 1, lastUid: 1,
    isSynced: true, parentId: null, isProtected: false,
  });

  it('shows only the conditions it understands', () => {
    assert.deepEqual(
      formConditions([
        { field: 'from', op: 'contains', value: 'a' },
        { field: 'from', op: 'equals', value: 'b' },
        { field: 'subject', op: 'contains', value: '' },
        { field: 'subject', op: 'contains', value: 's' },
        { field: 'has_attachment', op: 'equals', value: 'false' },
        { field: 'to', op: 'contains', value: 't' },
      ]),
      [{ kind: 'sender', keyword: 'a' }, { kind: 'subject', keyword: 's' }, { kind: 'attach' }],
    );
  });

  it('reads the first action, anything unknown as mark read', () => {
    const cases: [RuleDto['actions'], ReturnType<typeof formAction>][] = [
      [[], { kind: 'read' }],
      [[{ kind: 'move_to_folder', param: '17' }, { kind: 'delete_local', param: null }], { kind: 'move', folderId: 17 }],
      [[{ kind: 'move_to_folder', param: '' }], { kind: 'move', folderId: null }],
      [[{ kind: 'move_to_folder', param: 'x' }], { kind: 'move', folderId: null }],
      [[{ kind: 'mark_starred', param: null }], { kind: 'star' }],
      [[{ kind: 'delete_local', param: null }], { kind: 'delete' }],
      [[{ kind: 'notify', param: null }], { kind: 'read' }],
    ];
    for (const [actions, want] of cases) assert.deepEqual(formAction(actions), want, JSON.stringify(actions));
  });

  it('names the first problem of a form', () => {
    assert.equal(ruleProblem({ name: '', conditions: [], action: { kind: 'read' } }), 'needCond');
    assert.equal(ruleProblem({ name: '', conditions: [{ kind: 'subject', keyword: ' \t' }], action: { kind: 'read' } }), 'needValue');
    assert.equal(ruleProblem({ name: '', conditions: [{ kind: 'attach' }], action: { kind: 'move', folderId: null } }), 'needFolder');
    assert.equal(ruleProblem({ name: '', conditions: [{ kind: 'attach' }], action: { kind: 'move', folderId: 3 } }), null);
  });

  it('gives a new rule the next priority and the account of its target folder', () => {
    assert.equal(nextPriority([]), 10);
    assert.equal(nextPriority([stored({ priority: 10 }), stored({ priority: 30 })]), 40);
    const form = { name: ' ', conditions: [{ kind: 'sender' as const, keyword: ' a ' }], action: { kind: 'move' as const, folderId: 22 } };
    const folders = [folder(11, 1), folder(22, 2)];
    const created = ruleInput(form, null, [stored({ priority: 30 })], folders, '未命名规则');
    assert.equal(created.accountId, 2);
    assert.equal(created.name, '未命名规则');
    assert.equal(created.priority, 40);
    assert.deepEqual(created.conditions, [{ field: 'from', op: 'contains', value: 'a' }]);
    assert.deepEqual(created.actions, [{ kind: 'move_to_folder', param: '22' }]);
    // Without a folder of the list the rule keeps what it had.
    const read = { ...form, action: { kind: 'read' as const } };
    assert.equal(ruleInput(read, null, [], folders, 'u').accountId, null);
    const edited = ruleInput(read, stored({}), [], folders, 'u');
    assert.deepEqual([edited.accountId, edited.priority, edited.trigger, edited.stopProcessing], [1, 30, 'incoming', true]);
  });
});

describe('wizard numbers', () => {
  it('sends a port that is no number as null and a window of 0 or text as 90 days', () => {
    assert.deepEqual(['993', '', ' ', 'abc', '99999'].map(portNumber), [993, null, null, null, 99999]);
    assert.deepEqual(['30', '0', 'abc', ''].map(windowDays), [30, 90, 90, 90]);
  });

  it('colours accounts in turn', () => {
    assert.deepEqual([0, 2, 6].map(nextColor), ['#2563eb', '#16a34a', '#2563eb']);
  });
});

describe('small texts and lists', () => {
  it('writes a 40-character fingerprint in ten upper-case groups, any other as stored', () => {
    assert.equal(formatFingerprint('0123456789abcdef0123456789abcdef01234567'), '0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567');
    assert.equal(formatFingerprint('abc'), 'abc');
  });

  it('moves a toolbar button within the list, never past its ends', () => {
    const list = ['a', 'b', 'c'];
    assert.deepEqual(moved(list, 'b', -1), ['b', 'a', 'c']);
    assert.deepEqual(moved(list, 'c', 1), list);
    assert.deepEqual(moved(list, 'a', -1), list);
    assert.deepEqual(toggled(list, 'b'), ['a', 'c']);
    assert.deepEqual(toggled(list, 'd'), ['a', 'b', 'c', 'd']);
  });
});
