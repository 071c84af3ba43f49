// The real program's data folder for the WebKitGTK side of the mail
// budgets, made through orvan-call as a user's would be: an account on the
// test Dovecot, one fetch for its folders, then an inbox of 20,000 threads
// imported as .eml files, with the 200 KB HTML newsletter as its newest
// message, and the page's settings the Chromium side gives the page (100
// threads a page, snippets on).

import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { newsletterHtml } from '../../web/test/fake/fixtures';

// One argument of orvan-call's command line may not pass 128 KiB.
const BATCH_BYTES = 120_000;

const SUBJECTS = [
  '季度报告草稿，请在周五前审阅',
  'Re: 服务器迁移计划',
  'Weekly sync notes — platform team',
  '发票 #2025-0612（含电子发票附件）',
  '欢迎加入 Orvan 测试组',
  'Your build #4821 passed',
  '会议室预订确认：3 号楼 12 层',
  'Re: Re: 旅行安排',
  '【通知】系统维护窗口调整为周六凌晨 2:00 – 4:00',
  'Invitation: design review of the offline search index',
];
const SENDERS = [
  '张伟 <zhang.wei@example.com>',
  '"Li, Na" <li.na@example.org>',
  'CI Bot <ci@build.example.net>',
  '王芳 <wang.fang@example.cn>',
  'Release Team <release@example.com>',
];
const BODIES = [
  '附件是本季度的报告草稿，主要改动在第三节的预算部分，请大家在周五前给出意见。',
  'The migration window moved to Saturday; please check the run book before then and tell me about conflicts.',
  '会议纪要已经整理好了，下周的排期请在表格里更新，有问题随时找我。',
  'Build #4821 passed all 1,204 checks in 12 minutes. Artifacts are kept for 30 days.',
];

export function readEndpoints(file: string): Record<string, string> {
  const values: Record<string, string> = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
  }
  return values;
}

function mimeWord(text: string): string {
  return `=?utf-8?B?${Buffer.from(text).toString('base64')}?=`;
}

const NEWEST = Date.UTC(2026, 10, 30, 12, 0, 0);

// The newest message's date minus `minutes`.
function date(minutesBack: number): string {
  return new Date(NEWEST - minutesBack * 60_000).toUTCString().replace('GMT', '+0000');
}

// Thread n: a subject of its own (threads also join by subject).
function threadEml(n: number): string {
  const subject = `${SUBJECTS[n % SUBJECTS.length]!}（${n}）`;
  return (
    `From: ${SENDERS[n % SENDERS.length]!.replace(/^[^<"]+/, (name) => mimeWord(name.trim()) + ' ')}\r\n` +
    'To: reader@bench.example\r\n' +
    `Subject: ${mimeWord(subject)}\r\n` +
    `Message-ID: <t${n}@bench.example>\r\n` +
    `Date: ${date(n + 1)}\r\n` +
    'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
    `${Buffer.from(`${BODIES[n % BODIES.length]!}\n\n详情见 https://wiki.example.com/pages/${n}\n`).toString('base64')}\r\n`
  );
}

// The newsletter as its sender wrote it: the images as plain sources, which
// the program's sanitiser holds back as the fake's answer shows them. Too
// large for one argument of orvan-call, it comes through the server, as
// mail does.
function newsletterEml(bytes: number): string {
  const html = newsletterHtml(bytes).replace(/data-jurl=/g, 'src=');
  const text = '本周精选：10 款提升效率的桌面工具\n\n在浏览器中查看：https://shop.example.com/issue/87\n';
  const b64 = (s: string) => Buffer.from(s).toString('base64').replace(/.{76}/g, '$&\r\n');
  return (
    `From: ${mimeWord('效率周刊')} <news@mail.shop.example.com>\r\n` +
    'To: reader@bench.example\r\n' +
    `Subject: ${mimeWord('本周精选：10 款提升效率的桌面工具（第 87 期）')}\r\n` +
    'Message-ID: <newsletter-87@bench.example>\r\n' +
    `Date: ${date(0)}\r\n` +
    'MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary="b87"\r\n\r\n' +
    '--b87\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
    `${b64(text)}\r\n` +
    '--b87\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
    `${b64(html)}\r\n--b87--\r\n`
  );
}

export interface ProgramStore {
  data: string;
  threads: number;
}

export function makeProgramStore(build: string, endpoints: string, folder: string, threads: number, htmlBytes: number): ProgramStore {
  const env = readEndpoints(endpoints);
  const data = path.join(folder, 'data');
  const orvanCall = path.join(build, 'tests', 'tools', 'orvan-call');
  // Its events go to standard error, which is shown only when it fails.
  const call = <T>(name: string, args: unknown): T => {
    const out = execFileSync(orvanCall, ['--data-dir', data, '--trust-ca', env['ORVAN_TEST_CA']!, name, JSON.stringify(args)], {
      maxBuffer: 64 * 1024 * 1024,
      timeout: 600_000,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    return JSON.parse(out.toString()) as T;
  };
  const user = env['IMAP_POOL_USERS']!.split(',')[0]!;
  rmSync(path.join(env['DOVECOT_HOMES']!, user, 'Maildir'), { recursive: true, force: true });
  const account = call<number>('add_account', {
    cfg: {
      provider: 'imap',
      authType: 'password',
      email: user,
      displayName: 'Bench',
      color: null,
      imapHost: env['IMAP_HOST'],
      imapPort: Number(env['IMAPS_PORT']),
      imapSecurity: 'tls',
      smtpHost: env['SMTP_HOST'],
      smtpPort: Number(env['SMTPS_PORT']),
      smtpSecurity: 'tls',
      syncWindowDays: 3650,
    },
    secret: env['IMAP_POOL_PASSWORD'],
  });
  // The fetch makes the account's folders, into whose inbox the messages go.
  call('sync_account', { accountId: account });
  // APPEND over loopback, where the server takes a plain login.
  execFileSync(
    '/usr/bin/python3',
    [
      '-c',
      'import imaplib, sys\n' +
        'host, port, user, secret, when = sys.argv[1:]\n' +
        'imap = imaplib.IMAP4(host, int(port))\n' +
        'imap.login(user, secret)\n' +
        'imap.append("INBOX", None, imaplib.Time2Internaldate(float(when)), sys.stdin.buffer.read())\n' +
        'imap.logout()\n',
      env['IMAP_HOST']!,
      env['IMAP_PORT']!,
      user,
      env['IMAP_POOL_PASSWORD']!,
      String(NEWEST / 1000),
    ],
    { input: newsletterEml(htmlBytes), timeout: 60_000 },
  );
  call('sync_account', { accountId: account });
  const started = Date.now();
  let files: { name: string; rawB64: string }[] = [];
  let size = 0;
  const flush = () => {
    if (files.length === 0) return;
    const result = call<{ failed: unknown[] }>('import_emls', { accountId: account, files });
    if (result.failed.length > 0) throw new Error(`import failed for ${JSON.stringify(result.failed.slice(0, 5))}`);
    files = [];
    size = 0;
  };
  const add = (name: string, eml: string) => {
    const rawB64 = Buffer.from(eml).toString('base64');
    if (size + rawB64.length > BATCH_BYTES) flush();
    files.push({ name, rawB64 });
    size += rawB64.length + 40;
  };
  for (let n = 1; n < threads; n++) add(`${n}.eml`, threadEml(n));
  flush();
  call('ui_config_set', { json: JSON.stringify({ threadPerPage: 100, summaryOn: { [String(account)]: true } }) });
  console.log(`program store: ${threads} threads imported in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  return { data, threads };
}
