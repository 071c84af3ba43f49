// The splash page follows the start-up stages and asks to be shown once.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, type Harness, type TestPage } from '../harness/browser';

let h: Harness;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

const bar = (t: TestPage) => t.page.locator('.splash-fill').evaluate((el) => (el as HTMLElement).style.width);
const label = (t: TestPage) => t.page.locator('.splash-label').textContent();

async function stage(t: TestPage, name: string, width: string, text: string) {
  await t.emit('boot-stage', name);
  await t.page.waitForFunction(
    ([w, l]) =>
      (document.querySelector('.splash-fill') as HTMLElement | null)?.style.width === w &&
      document.querySelector('.splash-label')?.textContent === l,
    [width, text] as const,
  );
}

describe('splash page', () => {
  it('asks to be shown once, shortly after its first render', async () => {
    const t = await h.open('splash.html', { label: 'splash' });
    await t.waitForCall('splash_ready');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await t.calls('splash_ready')).length, 1);
    assert.deepEqual((await t.calls('splash_ready'))[0]!.args, {});
    await t.close();
  });

  it('follows the stages and never goes back', async () => {
    const t = await h.open('splash.html', { label: 'splash' });
    await t.waitForListening('boot-stage');
    assert.equal(await bar(t), '8%');
    assert.equal(await label(t), '正在启动…');
    await stage(t, 'migration_done', '60%', '数据就绪…');
    await stage(t, 'db_opened', '60%', '数据库已打开…');
    await stage(t, 'an_unknown_stage', '60%', '即将完成');
    await stage(t, 'main_window_ready', '85%', '加载文件夹树…');
    await stage(t, 'folders_ready', '100%', '即将完成');
    assert.deepEqual(t.pageErrors, []);
    assert.deepEqual(t.consoleErrors, []);
    await t.close();
  });

  it('ignores a failed splash_ready', async () => {
    const t = await h.open('splash.html', { label: 'splash', answers: { splash_ready: { error: 'no window' } } });
    await t.waitForCall('splash_ready');
    await stage(t, 'db_opened', '30%', '数据库已打开…');
    await t.close();
  });

  for (const scheme of ['light', 'dark'] as const)
    it(`looks right in the ${scheme} scheme`, async () => {
      const t = await h.open('splash.html', { label: 'splash', colorScheme: scheme, viewport: { width: 360, height: 300 } });
      await t.waitForListening('boot-stage');
      await stage(t, 'db_opened', '30%', '数据库已打开…');
      await new Promise((r) => setTimeout(r, 400));
      assert.equal(await t.page.evaluate(() => document.documentElement.dataset.theme), scheme);
      await t.screenshot(`splash-${scheme}`);
      await t.close();
    });
});
