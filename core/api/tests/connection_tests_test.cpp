// The checks of the connection-test form, the choice of the proxy test's
// target, and how a greeting and the proxy test's answer are put into words.

#include "api/connection_tests.hpp"
#include "api/proxy_probe.hpp"
#include "core_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orvan::api {
namespace {

// Builds a form the check accepts when both arguments hold known values, so a case that spoils one
// field can be refused for that field alone.
ConnTestInput form(std::string security, std::string auth_type) {
    ConnTestInput in;
    in.imap_host = "imap.example.com";
    in.imap_port = 993;
    in.smtp_host = "smtp.example.com";
    in.smtp_port = 465;
    in.security = std::move(security);
    in.email = "a@example.com";
    in.secret = "pw";
    in.auth_type = std::move(auth_type);
    return in;
}

TEST(ConnTestInputCheck, RefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        ConnTestInput input;
        std::string expected;
    };
    // Applies a change to a fresh "tls"/"password" form. The generic parameter takes each case's
    // lambda as it is, and since the form is built inside, no case sees another's change.
    auto with = [](auto change) {
        auto in = form("tls", "password");
        change(in);
        return in;
    };
    // The second row has two wrong fields and expects the security message, which fixes that
    // security is judged before auth_type. "TLS" is refused because the comparison respects case.
    // The rows with a NUL pass an explicit length: std::string("smtp\0x", 6) keeps all six bytes,
    // while the constructor without a length would stop at "smtp" and the case would test nothing.
    // Hosts have a different wording from the address and the secret.
    const std::vector<Case> cases{
        {"security in upper case", form("TLS", "password"), "security 非法"},
        {"both enumerations wrong", form("ssl", "token"), "security 非法"},
        {"auth type unknown", form("tls", "token"), "auth_type 非法: token"},
        {"CR LF in the IMAP host", with([](auto& in) { in.imap_host = "imap.x\r\nA1 LOGOUT"; }),
         "imap_host 含控制字符（如换行或 NUL）"},
        {"NUL in the SMTP host", with([](auto& in) { in.smtp_host = std::string("smtp\0x", 6); }),
         "smtp_host 含控制字符（如换行或 NUL）"},
        {"IMAP port above the range", with([](auto& in) { in.imap_port = 70000; }),
         "imap_port 越界（1~65535）: 70000"},
        {"SMTP port zero", with([](auto& in) { in.smtp_port = 0; }),
         "smtp_port 越界（1~65535）: 0"},
        {"negative port", with([](auto& in) { in.imap_port = -993; }),
         "imap_port 越界（1~65535）: -993"},
        {"line break in the address", with([](auto& in) { in.email = "a@x\r\nRCPT"; }),
         "email 含换行或 NUL"},
        {"NUL in the secret", with([](auto& in) { in.secret = std::string("p\0w", 3); }),
         "secret 含换行或 NUL"},
    };
    // The assertion has to come before error(), which may be read only on a refused form.
    for (const auto& c : cases) {
        auto checked = check_conn_test_input(c.input);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.expected) << c.name;
    }
}

// The form has one security field and the checked input has two, so the single value must reach
// both. Port 993 together with "starttls" is accepted: the check does not tie a port to a kind of
// security.
TEST(ConnTestInputCheck, GoodFormGivesBothServersOneSecurity) {
    auto checked = check_conn_test_input(form("starttls", "oauth2"));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->auth_type, store::AuthType::OAuth2);
    EXPECT_EQ(checked->imap_security, protocol::Security::Starttls);
    EXPECT_EQ(checked->smtp_security, protocol::Security::Starttls);
    EXPECT_EQ(checked->imap_port, 993);

    // An empty host is a missing one: the answer names the missing setting.
    auto in = form("tls", "password");
    in.smtp_host.clear();
    checked = check_conn_test_input(in);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->smtp_host);
}

// Comparing the dumped text fixes key names, order and unescaped UTF-8 at once. smtpOk before
// imapDetail is not alphabetical, so an object that sorts its keys would fail here.
TEST(ConnTestResultJson, KeysInTheirOrder) {
    ConnTestResult r{true, false, "IMAP 连接与登录成功（直连）", "直连：x"};
    EXPECT_EQ(
        to_json(r).dump(),
        R"({"imapOk":true,"smtpOk":false,"imapDetail":"IMAP 连接与登录成功（直连）","smtpDetail":"直连：x"})");
}

TEST(ProxyProbeGreeting, Classification) {
    const std::string long_ok = "* OK " + std::string(75, 'x'); // 80 bytes
    // Byte 60 falls inside the three bytes of "问" (bytes 59..61).
    const std::string split = "* OK " + std::string(54, 'y') + "问候语" + std::string(20, 'z');
    struct Case {
        std::string greeting;
        bool ok;
        std::string detail;
    };
    // An empty or blank greeting still counts as success, because the TLS handshake is already
    // done by then; a partial "* O" is something received that matches neither "* OK" nor "*
    // PREAUTH", and fails. Line ends are trimmed before quoting. Of the 80-byte greeting the first
    // 60 bytes are kept plus an ellipsis; in the split one the cut moves back to 59 so that no
    // character is halved. The invalid byte FF becomes U+FFFD, written EF BF BD.
    const std::vector<Case> cases{
        {"* OK [CAPABILITY IMAP4rev1] ready\r\n", true,
         "TLS 握手成功 + IMAP 问候「* OK [CAPABILITY IMAP4rev1] ready」"},
        {"* PREAUTH hi\r\n", true, "TLS 握手成功 + IMAP 问候「* PREAUTH hi」"},
        {"", true, "TLS 握手成功（问候未完整到达）"},
        {" \r\n", true, "TLS 握手成功（问候未完整到达）"},
        {"* BYE too many connections\r\n", false, "TLS 后异常响应「* BYE too many connections」"},
        {"* ok lower case\r\n", false, "TLS 后异常响应「* ok lower case」"},
        {"* O", false, "TLS 后异常响应「* O」"},
        {"220 smtp ready\r\n", false, "TLS 后异常响应「220 smtp ready」"},
        {long_ok, true, "TLS 握手成功 + IMAP 问候「" + long_ok.substr(0, 60) + "…」"},
        {split, true, "TLS 握手成功 + IMAP 问候「" + split.substr(0, 59) + "…」"},
        {"* OK bad \xff byte", true, "TLS 握手成功 + IMAP 问候「* OK bad \xEF\xBF\xBD byte」"},
    };
    for (const auto& c : cases) {
        auto r = classify_greeting(c.greeting);
        EXPECT_EQ(r.ok, c.ok) << c.greeting;
        EXPECT_EQ(r.detail, c.detail) << c.greeting;
    }
}

// The proxy's description appears twice, inside the detail sentence and as its own key, and so
// does host:port. The ok flag also picks the word in the sentence, 成功 or 失败, so flag and text have
// to agree.
TEST(ProxyProbeAnswer, CompactJsonWithSortedKeys) {
    EXPECT_EQ(
        proxy_test_result_text({true, "明文（探测目标未启用 TLS）"}, "直连",
                               ProbeTarget{"imap.example.com", 143, false}),
        R"({"detail":"经直连连接 imap.example.com:143 成功 — 明文（探测目标未启用 TLS）","ok":true,"proxy":"直连","target":"imap.example.com:143","tls":false})");
    EXPECT_EQ(
        proxy_test_result_text({false, "探测超时（25s）"}, "socks5 127.0.0.1:1080+auth",
                               ProbeTarget{"h", 993, true}),
        R"({"detail":"经socks5 127.0.0.1:1080+auth连接 h:993 失败 — 探测超时（25s）","ok":false,"proxy":"socks5 127.0.0.1:1080+auth","target":"h:993","tls":true})");
}

TEST(ProxyProbeFallback, TakenFromTheSetting) {
    const char* saved = std::getenv(kProxyTestTargetEnv);
    // Copied into a string because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has run.
    const std::string keep = saved ? saved : "";
    struct Case {
        const char* value; // nullptr: not set
        ProbeTarget expected;
    };
    const std::vector<Case> cases{
        {nullptr, {kDefaultProxyTestHost, 993, true}},
        {"127.0.0.1:10993", {"127.0.0.1", 10993, true}},
        {"mail.example.org", {"mail.example.org", 993, true}},
        {"", {kDefaultProxyTestHost, 993, true}},
    };
    // The variable changes between calls within one process, so the function has to read the
    // environment anew on each call; a value kept from the first round would fail the second.
    for (const auto& c : cases) {
        if (c.value)
            ::setenv(kProxyTestTargetEnv, c.value, 1);
        else
            ::unsetenv(kProxyTestTargetEnv);
        EXPECT_EQ(proxy_test_fallback_target(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // Environment variables belong to the whole process, so later tests would see the last case's
    // value. The old pointer is now just tested for null, which tells a variable set to "" from
    // one not set.
    if (saved)
        ::setenv(kProxyTestTargetEnv, keep.c_str(), 1);
    else
        ::unsetenv(kProxyTestTargetEnv);
}

class ProxyProbeTarget : public test::CoreFixture {
protected:
    // Flattens two layers: whether the database step worked, and whether a target was found. A
    // failed step also answers nullopt, but with_db has already recorded a test failure, so it
    // can't pass for "no target".
    std::optional<ProbeTarget> target() {
        auto found = with_db([](store::Database& db) { return proxy_probe_target(db); });
        return found ? *found : std::nullopt;
    }
    // host_port_security is pasted into the statement as three SQL values in column order, quotes
    // included, so that a case can pass NULL for one of them.
    void add(const std::string& uuid, const std::string& host_port_security, int enabled) {
        sql_insert("INSERT INTO account(uuid, provider, auth_type, email, cred_ref, imap_host, "
                   "imap_port, imap_security, is_enabled) VALUES ('" +
                   uuid + "', 'imap', 'password', 'x@example.com', 'cred:" + uuid + "', " +
                   host_port_security + ", " + std::to_string(enabled) + ")");
    }
};

// The rows pile up, and each addition changes one condition: a complete but disabled account, an
// enabled one without security, then two usable ones. The earlier of these wins, and 'starttls'
// counts as TLS while 'none' does not.
TEST_F(ProxyProbeTarget, FirstEnabledAccountWithAllThreeFields) {
    // The fixture's own account has no IMAP settings at all.
    EXPECT_EQ(target(), std::nullopt);
    add("disabled", "'off.example.com', 993, 'tls'", 0);
    EXPECT_EQ(target(), std::nullopt);
    add("no-security", "'half.example.com', 993, NULL", 1);
    EXPECT_EQ(target(), std::nullopt);
    add("starttls", "'st.example.com', 143, 'starttls'", 1);
    add("plain", "'plain.example.com', 143, 'none'", 1);
    EXPECT_EQ(target(), (ProbeTarget{"st.example.com", 143, true}));

    // sql_insert runs any statement; its row id is of no use here. With the first match disabled,
    // the search must move on to the next row.
    sql_insert("UPDATE account SET is_enabled = 0 WHERE uuid = 'starttls'");
    EXPECT_EQ(target(), (ProbeTarget{"plain.example.com", 143, false}));
}

} // namespace
} // namespace orvan::api
