// The dictionaries: the lookup with its fallbacks, and the checks that keep
// the three languages in step with each other and with the code.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { DICTIONARIES, LANGS, translate } from '../../src/lib/i18n';
import { env } from '../harness/env';

const placeholders = (text: string) => [...text.matchAll(/\{([a-zA-Z]+)\}/g)].map((m) => m[1]).sort();

describe('translate', () => {
  it('fills every occurrence of each given parameter and ignores the others', () => {
    assert.equal(
      translate('en', 'list.showing', { from: 1, to: 20, total: 45, cur: 1, pages: 3 }),
      'Showing 1 - 20 of 45 · Page 1 / 3',
    );
    assert.equal(translate('zh', 'folder.unreadBadge', { n: 3, extra: 'x' }), '3 封未读');
  });

  it('falls back to zh for an unknown language, then to the key', () => {
    assert.equal(translate('fr', 'common.ok'), '确定');
    assert.equal(translate('zh-HK', 'common.ok'), '确定');
    assert.equal(translate('en', 'no.such'), 'no.such');
    assert.equal(translate('en', 'constructor'), 'constructor');
    assert.equal(translate('zh', '__proto__'), '__proto__');
  });

  it('replaces a placeholder that occurs twice at both places', () => {
    // The replacement itself, independent of any dictionary text.
    assert.equal(translate('zh', '{n}+{n}', { n: 2 }), '2+2');
  });
});

describe('dictionaries', () => {
  const keysOf = (lang: (typeof LANGS)[number]) => Object.keys(DICTIONARIES[lang]).sort();

  it('hold the same keys in all three languages', () => {
    assert.deepEqual(keysOf('zh-TW'), keysOf('zh'));
    assert.deepEqual(keysOf('en'), keysOf('zh'));
  });

  it('use the same placeholders in all three languages', () => {
    const problems: string[] = [];
    for (const key of keysOf('zh')) {
      const want = placeholders(DICTIONARIES.zh[key]!);
      for (const lang of LANGS)
        if (JSON.stringify(placeholders(DICTIONARIES[lang][key]!)) !== JSON.stringify(want))
          problems.push(`${lang} ${key}`);
    }
    assert.deepEqual(problems, []);
  });

  it('have no empty texts', () => {
    const empty = LANGS.flatMap((lang) =>
      Object.entries(DICTIONARIES[lang])
        .filter(([, text]) => text.trim() === '')
        .map(([key]) => `${lang} ${key}`),
    );
    assert.deepEqual(empty, []);
  });

  it('hold every key the code names', () => {
    // t("key"), showToast("key") and the dictionary-key props of the dialogs.
    const pattern = /(?:\bt|showToast|confirmKey=|titleKey=|labelKey=)\(?\s*['"`]([a-zA-Z0-9]+\.[a-zA-Z0-9.]+)['"`]/g;
    const missing: string[] = [];
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (/\.tsx?$/.test(entry.name))
          for (const m of readFileSync(full, 'utf8').matchAll(pattern))
            if (!(m[1]! in DICTIONARIES.zh)) missing.push(`${path.relative(env.src(), full)}: ${m[1]}`);
      }
    };
    walk(env.src());
    assert.deepEqual(missing, []);
  });
});

describe('texts given word for word', () => {
  // key: [zh, zh-TW, en]
  const VERBATIM: Record<string, [string, string, string]> = {
    'app.title': ['Orvan', 'Orvan', 'Orvan'],
    'notify.appTitle': ['Orvan 沃文', 'Orvan 沃文', 'Orvan'],
    'notify.newMail': ['收到 {n} 封新邮件', '收到 {n} 封新郵件', '{n} new message(s) received'],
    'nav.searchPlaceholder': ['搜索邮件（全文）…', '搜尋郵件（全文）…', 'Search mail (full-text)…'],
    'list.showing': [
      '当前显示第 {from} - {to} 条 · 共 {total} 条 · 第 {cur} / {pages} 页',
      '目前顯示第 {from} - {to} 條 · 共 {total} 條 · 第 {cur} / {pages} 頁',
      'Showing {from} - {to} of {total} · Page {cur} / {pages}',
    ],
    'list.empty': ['暂无邮件', '暫無郵件', 'No mail yet'],
    'reader.imagesBlocked': [
      '远程内容已阻断（隐私保护，07 §13）',
      '遠端內容已封鎖（隱私保護）',
      'Remote content blocked (privacy, 07 §13)',
    ],
    'reader.linkRiskyWarn': [
      '该链接显示文本与实际地址不一致，谨防钓鱼！',
      '該連結顯示文字與實際地址不一致，謹防釣魚！',
      'The link text does not match its real address — beware of phishing!',
    ],
    'reader.trackers': ['此邮件含 {n} 个追踪像素', '此郵件含 {n} 個追蹤像素', 'This message contains {n} tracking pixel(s)'],
    'reader.conversation': ['会话 {n} 封', '會話 {n} 封', '{n} messages in thread'],
    'reader.attTitle': ['附件（{n}个）', '附件（{n}個）', 'Attachments ({n})'],
    'folder.unreadBadge': ['{n} 封未读', '{n} 封未讀', '{n} unread'],
    'sync.doneNew': ['同步完成 · 新邮件 {n} 封', '同步完成 · 新郵件 {n} 封', 'Sync complete · {n} new'],
    'sync.failedRetry': ['同步失败，点击重试', '同步失敗，點擊重試', 'Sync failed — click to retry'],
    'sync.cancelled': ['已取消（已收取数据保留）', '已取消（已收取資料保留）', 'Cancelled (fetched data kept)'],
    'compose.attTotal': ['共 {n} 个附件 · {size}', '共 {n} 個附件 · {size}', '{n} attachment(s) · {size}'],
    'compose.needTo': ['请填写至少一个收件人', '請填寫至少一個收件人', 'Enter at least one recipient'],
    'state.queued': ['排队中', '排隊中', 'Queued'],
    'state.sending': ['发送中', '傳送中', 'Sending'],
    'state.sent': ['已发送', '已寄送', 'Sent'],
    'state.failed': ['失败', '失敗', 'Failed'],
    'state.retrying': ['重试中', '重試中', 'Retrying'],
    'pgp.sig.valid': ['签名有效', '簽章有效', 'Valid signature'],
    'pgp.sig.invalid': ['签名无效', '簽章無效', 'Invalid signature'],
    'pgp.sig.unknown': ['签名无法核验', '簽章無法核驗', 'Signature unverifiable'],
    'pgp.sig.missing': ['无签名', '無簽章', 'No signature'],
    'lock.hint': [
      '本地 UI 软锁（仅本机生效，非安全边界）：锁定后查看该账号需输入密码',
      '本機 UI 軟鎖（僅本機生效，非安全邊界）：鎖定後檢視該帳號需輸入密碼',
      'Local UI soft lock (this device only, not a security boundary): password required to view this account',
    ],
    'outbox.hint': [
      '共 {n} 封待发/已发队列项（跨重启保留；SMTP 已投递不可撤回）',
      '共 {n} 封待發/已發佇列項（跨重啟保留；SMTP 已投遞不可撤回）',
      '{n} queued/sent item(s) (kept across restarts; delivered mail cannot be recalled)',
    ],
    'common.ok': ['确定', '確定', 'OK'],
    'common.cancel': ['取消', '取消', 'Cancel'],
  };

  for (const [key, texts] of Object.entries(VERBATIM))
    it(key, () => {
      assert.deepEqual(
        LANGS.map((lang) => DICTIONARIES[lang][key]),
        texts,
      );
    });

  it('hold the toast texts the pages show but no list names', () => {
    for (const key of ['folder.copied', 'folder.movePartial', 'folder.junkMissing', 'folder.junkMoved'])
      for (const lang of LANGS) assert.ok(DICTIONARIES[lang][key], `${lang} ${key}`);
  });
});
