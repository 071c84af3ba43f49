// A screenshot of every settings tab in each language and theme, kept in the
// build folder; each must render without a page error and without a raw
// dictionary key on the screen.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness } from '../harness/browser';
import { openSettings } from '../harness/settings';
import type { RuleDto } from '../../src/lib/types';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const RULES: RuleDto[] = [
  {
    id: 1,
    accountId: 1,
    name: '发票归档',
    priority: 10,
    enabled: true,
    trigger: 'incoming',
    conditions: [
      { field: 'subject', op: 'contains', value: '发票' },
      { field: 'has_attachment', op: 'equals', value: 'true' },
    ],
    actions: [{ kind: 'move_to_folder', param: '16' }],
    stopProcessing: false,
  },
  {
    id: 2,
    accountId: null,
    name: 'CI',
    priority: 20,
    enabled: false,
    trigger: 'incoming',
    conditions: [{ field: 'from', op: 'contains', value: 'ci@example.net' }],
    actions: [{ kind: 'mark_read', param: null }],
    stopProcessing: false,
  },
];

const TABS = ['general', 'accounts', 'rules', 'compose', 'network', 'security', 'advanced'];
// A text that looks like a dictionary key: "area.entry".
const RAW_KEY = /\b(settings|updater|wizard|network|master|hello|pgp|rules|color|notify|advanced|about|toolbar|compose)\.[a-zA-Z0-9]+\b/;

describe('settings screenshots', () => {
  for (const lang of ['zh', 'zh-TW', 'en'])
    for (const theme of ['light', 'dark'])
      it(`${lang} ${theme}`, async () => {
        const t = await openSettings(h, {
          storage: { 'orvan.lang': lang, 'orvan.theme': theme },
          viewport: { width: 1280, height: 1500 },
          settings: { rules: RULES },
          answers: {
            check_update: {
              value: { version: '0.7.0', notes: '· 更快的搜索\n· 修复若干问题', url: 'https://example.com/orvan-0.7.0', forced: false, minVersion: '' },
            },
          },
        });
        const tabs = t.page.getByRole('tab');
        assert.equal(await tabs.count(), TABS.length);
        for (const [i, tab] of TABS.entries()) {
          await tabs.nth(i).click();
          await t.page.locator(`.settings-body[data-tab="${tab}"]`).waitFor();
          if (tab === 'general') {
            await t.page.locator('.update-card .btn').first().click();
            await t.page.locator('.update-latest').waitFor();
          }
          if (tab === 'rules') await t.page.locator('.rule-row').first().waitFor();
          if (tab === 'security') await t.page.locator('.presence-unavailable').waitFor();
          const text = (await t.page.locator('.settings-page').textContent()) ?? '';
          assert.doesNotMatch(text, RAW_KEY, `${tab}: ${text.match(RAW_KEY)?.[0]}`);
          await t.screenshot(`settings-${tab}-${lang}-${theme}`);
        }
        await t.page.getByRole('tab').nth(1).click();
        await t.page.locator('.add-account').click();
        await t.page.locator('.wizard').waitFor();
        await t.screenshot(`settings-wizard-${lang}-${theme}`);
        assert.deepEqual(t.pageErrors, []);
        assert.deepEqual(t.consoleErrors, []);
        await t.close();
      });
});
