import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { toUserError } from '../../src/lib/errors';

const LOGIN = '登录被服务器拒绝：请检查邮箱地址与授权码/密码是否正确。';
const TIMEOUT = '连接超时：请检查服务器地址、端口与网络。';
const CONNECT = '无法连接服务器：请检查主机、端口与 SSL 设置。';
const TLS = 'TLS/证书校验失败（安全策略不可关闭）：确认服务器证书有效。';
const NOT_FOUND = '目标不存在，可能已被移动或删除。';
const LOCKED = '凭据库已锁定，请重新解锁。';
const GENERIC = '操作失败，请稍后重试。';

describe('toUserError', () => {
  const cases: [unknown, string][] = [
    ['协议层: 认证失败: 登录失败 535 5.7.8', LOGIN],
    ['登录 AUTH refused', LOGIN],
    // "no" inside another word counts, as the test is a plain search.
    ['登录 not possible', LOGIN],
    ['登录', GENERIC],
    // The back end's texts of a refused login: IMAP, SMTP, a fetch's line.
    ['协议层: 认证失败: [AUTHENTICATIONFAILED] Authentication failed.', LOGIN],
    ['认证失败: 认证失败: 535 5.7.8 Error: authentication failed', LOGIN],
    ['收取失败：a@example.org：协议层: 认证失败: [AUTHENTICATIONFAILED] Authentication failed.', LOGIN],
    // A proxy that could not be written to is no refused login.
    ['协议层: io: 代理(SOCKS5) 发送认证失败: Broken pipe', GENERIC],
    ['connect timeout after 30s', TIMEOUT],
    ['协议层: 超时: 30 秒无应答', TIMEOUT],
    ['Connection refused', CONNECT],
    ['无法连接', CONNECT],
    ['tls: handshake failed', TLS],
    ['证书已过期', TLS],
    ['目标不存在: message 42', NOT_FOUND],
    ['route not found', NOT_FOUND],
    ['凭据库锁定: 主密码未解锁', LOCKED],
    ['KEYSTORE LOCKED', LOCKED],
    ['', GENERIC],
    ['存储层: sql: disk I/O error', GENERIC],
  ];
  for (const [input, user] of cases)
    it(`maps ${JSON.stringify(input)}`, () => {
      assert.deepEqual(toUserError(input), { user, tech: input });
    });

  it('takes the message of an error object and the text of anything else', () => {
    assert.deepEqual(toUserError(new Error('tls: bad certificate')), { user: TLS, tech: 'tls: bad certificate' });
    assert.deepEqual(toUserError(42), { user: GENERIC, tech: '42' });
    assert.deepEqual(toUserError(null), { user: GENERIC, tech: 'null' });
    assert.deepEqual(toUserError(undefined), { user: GENERIC, tech: 'undefined' });
    const hostile = { toString: () => { throw new Error('no'); } };
    assert.equal(toUserError(hostile).user, GENERIC);
  });
});
