// The rules tab in Chromium against the bridge fake: the list, the form with
// its checks, and rules that move mail into a folder of the second account.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness, type TestPage } from '../harness/browser';
import { ACCOUNTS } from '../fake/fixtures';
import { argsOf, openSettings, toastText } from '../harness/settings';
import type { RuleDto } from '../../src/lib/types';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const rule = (id: number, priority: number, extra: Partial<RuleDto> = {}): RuleDto => ({
  id,
  accountId: null,
  name: `规则 ${id}`,
  priority,
  enabled: true,
  trigger: 'incoming',
  conditions: [{ field: 'subject', op: 'contains', value: '周报' }],
  actions: [{ kind: 'mark_read', param: null }],
  stopProcessing: false,
  ...extra,
});

// The second account comes first, so the folder pane shows its folders.
const SECOND_FIRST = { list_accounts: { value: [ACCOUNTS[1], ACCOUNTS[0]] } };

async function newRule(t: TestPage) {
  await t.page.getByRole('button', { name: '＋ 新建规则' }).click();
  await t.page.locator('.rule-editor').waitFor();
}

describe('rules tab', () => {
  it('a move rule into a folder of the second account is stored for that account, after the highest priority', async () => {
    const t = await openSettings(h, { answers: SECOND_FIRST, settings: { rules: [rule(1, 10), rule(2, 30)] } }, '规则');
    await newRule(t);
    await t.page.getByLabel('关键词').fill('  发票 ');
    await t.page.getByLabel('执行动作').selectOption({ label: '移动到' });
    await t.page.getByRole('button', { name: '保存' }).click();
    assert.equal(await t.page.locator('.rule-error').textContent(), '请选择目标文件夹');
    await t.page.getByLabel('选择文件夹').selectOption({ label: '已发送邮件' });
    await t.page.getByRole('button', { name: '保存' }).click();
    await t.page.locator('.rule-row[data-rule="3"]').waitFor();
    assert.deepEqual((await argsOf(t, 'rules_create'))[0], {
      input: {
        accountId: 2,
        name: '未命名规则',
        priority: 40,
        trigger: 'incoming',
        conditions: [{ field: 'from', op: 'contains', value: '发票' }],
        actions: [{ kind: 'move_to_folder', param: '22' }],
        stopProcessing: false,
      },
    });
    assert.equal(await toastText(t), '规则已保存');
    assert.equal(
      await t.page.locator('.rule-row[data-rule="3"] .rule-summary').textContent(),
      '发件人包含 "发票" → 移动到：已发送邮件',
    );
    await t.close();
  });

  it('checks the keywords and the conditions before saving', async () => {
    const t = await openSettings(h, {}, '规则');
    await t.page.getByText('还没有规则').waitFor();
    await newRule(t);
    await t.page.getByLabel('关键词').fill('   ');
    await t.page.getByRole('button', { name: '保存' }).click();
    assert.equal(await t.page.locator('.rule-error').textContent(), '请填写关键词');
    // Has-attachment and back: the keyword is empty again.
    await t.page.getByLabel('关键词').fill('x');
    const kind = t.page.locator('.rule-condition select');
    await kind.selectOption('attach');
    await kind.selectOption('sender');
    assert.equal(await t.page.getByLabel('关键词').inputValue(), '');
    assert.equal(await t.page.getByRole('button', { name: '移除条件' }).isDisabled(), true);
    assert.equal((await t.calls('rules_create')).length, 0);
    await t.close();
  });

  it('editing keeps what the form can show and saves only that, as an incoming rule', async () => {
    const stored = rule(5, 20, {
      accountId: 1,
      trigger: 'both',
      stopProcessing: true,
      conditions: [{ field: 'to', op: 'contains', value: 'team@' }],
      actions: [{ kind: 'notify', param: null }],
    });
    const t = await openSettings(h, { settings: { rules: [stored] } }, '规则');
    await t.page.locator('.rule-row[data-rule="5"]').getByRole('button', { name: '编辑' }).click();
    assert.equal(await t.page.getByLabel('关键词').inputValue(), '');
    assert.equal(await t.page.getByLabel('执行动作').inputValue(), 'read');
    await t.page.getByLabel('关键词').fill('boss@');
    await t.page.getByRole('button', { name: '保存' }).click();
    await t.page.locator('.rule-row[data-rule="5"]').waitFor();
    assert.deepEqual((await argsOf(t, 'rules_update'))[0], {
      ruleId: 5,
      input: {
        accountId: 1,
        name: '规则 5',
        priority: 20,
        trigger: 'incoming',
        conditions: [{ field: 'from', op: 'contains', value: 'boss@' }],
        actions: [{ kind: 'mark_read', param: null }],
        stopProcessing: true,
      },
    });
    await t.close();
  });

  it('a refused save of a 1 MB rule keeps the form and the list as they were', async () => {
    const t = await openSettings(h, { settings: { rules: [rule(1, 10)] }, answers: { rules_create: { error: '存储层: sql: string or blob too big' } } }, '规则');
    await newRule(t);
    await t.page.locator('.rule-editor input').first().evaluate((el) => {
      const input = el as HTMLInputElement;
      input.value = '名'.repeat(350_000);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await t.page.getByLabel('关键词').fill('k');
    await t.page.getByRole('button', { name: '保存' }).click();
    await t.page.getByRole('alertdialog').waitFor();
    await t.page.keyboard.press('Escape');
    await t.page.locator('.rule-editor').waitFor();
    await t.page.getByRole('button', { name: '取消' }).click();
    assert.equal(await t.page.locator('.rule-row').count(), 1);
    await t.close();
  });

  it('toggles, goes back when the toggle is refused, and deletes after asking', async () => {
    const t = await openSettings(h, { settings: { rules: [rule(1, 10), rule(2, 20)] } }, '规则');
    const box = t.page.locator('.rule-row[data-rule="1"] input[type="checkbox"]');
    await box.click();
    await t.waitForCall('rules_toggle');
    assert.equal(await box.isChecked(), false);
    assert.deepEqual((await argsOf(t, 'rules_toggle'))[0], { ruleId: 1, enabled: false });
    await t.answer('rules_toggle', { error: '目标不存在: rule 1' });
    await box.click();
    await t.page.getByRole('alertdialog').waitFor();
    assert.equal(await box.isChecked(), false);
    await t.page.keyboard.press('Escape');

    const row2 = t.page.locator('.rule-row[data-rule="2"]');
    await row2.getByRole('button', { name: '删除' }).click();
    await row2.getByRole('button', { name: '确认删除' }).click();
    await row2.waitFor({ state: 'detached' });
    assert.deepEqual((await argsOf(t, 'rules_delete'))[0], { ruleId: 2 });
    await t.close();
  });

  it('a move rule whose folder the pane does not show names no folder', async () => {
    const t = await openSettings(h, { settings: { rules: [rule(7, 10, { accountId: 2, actions: [{ kind: 'move_to_folder', param: '22' }] })] } }, '规则');
    assert.equal(await t.page.locator('.rule-summary').textContent(), '主题包含 "周报" → 移动到：选择文件夹');
    await t.close();
  });
});
