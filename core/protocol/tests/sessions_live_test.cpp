// The IMAP and SMTP sessions against the loopback test servers: Dovecot and
// the SMTP capture server with certificates from the test CA, reached directly
// and through tinyproxy and microsocks.

#include "common/async_runtime.hpp"
#include "common/mailbox_name.hpp"
#include "protocol/imap_session.hpp"
#include "protocol/smtp.hpp"
#include "protocol/tls.hpp"
#include "tests/support/result_checks.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace orvan;
using namespace orvan::protocol;
using namespace std::chrono_literals;
using asio::awaitable;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

namespace {

// A path that cannot be opened yields an empty string instead of an error, so a wrong path shows
// up at the caller.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// gtest builds a new fixture for each test, so a test gets its own runtime, and the test CA is
// added before its body and dropped after it. The two helpers turn a security mode into a
// configuration whose host and port come from the environment.
class LiveSessions : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so a bad CA file gives one clear
        // failure instead of a row of certificate errors.
        ASSERT_TRUE(
            orvan::protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
    }
    // gtest calls this even when SetUp failed. The extra anchors live outside the fixture, so
    // without the call they would stay in place for later tests.
    void TearDown() override { orvan::protocol::testing::clear_extra_trust_anchors(); }

    ImapConfig imap(Security security, std::optional<ProxyEndpoint> proxy = std::nullopt) {
        ImapConfig c;
        c.host = test_env("IMAP_HOST");
        c.port = test_env_port(security == Security::Tls ? "IMAPS_PORT" : "IMAP_PORT");
        c.security = security;
        c.proxy = std::move(proxy);
        return c;
    }

    // A mode that is neither Tls nor Starttls falls through to the plain port. The proxy stays
    // unset; a test that needs one fills it in afterwards.
    SmtpAccountConfig smtp(Security security, std::string user, std::string password) {
        SmtpAccountConfig c;
        c.host = test_env("SMTP_HOST");
        c.port = test_env_port(security == Security::Tls        ? "SMTPS_PORT"
                               : security == Security::Starttls ? "SMTP_STARTTLS_PORT"
                                                                : "SMTP_PLAIN_PORT");
        c.security = security;
        c.username = std::move(user);
        c.secret = SecretBytes::from_text(password);
        return c;
    }

    AsyncRuntime rt_{2, 1};
};

std::string text(const Bytes& b) {
    return std::string(as_text(b));
}

} // namespace

// The steps share one mailbox and build on each other. INBOX must hold just the two seeded
// messages, with UIDs 1 and 2, or the counts and UIDs below do not hold; moving a step changes
// what later ones see.
TEST_F(LiveSessions, ImapMailboxAndMessageCommands) {
    auto lease = orvan::testing::lease_imap_user();
    orvan::testing::seed_message(lease.user(), "INBOX",
                                 "From: a@example.org\r\nTo: b@example.org\r\nSubject: one\r\n"
                                 "Message-ID: <one@example.org>\r\n\r\nfirst body\r\n");
    orvan::testing::seed_message(
        lease.user(), "INBOX",
        "From: a@example.org\r\nSubject: two\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "part one\r\n--b\r\nContent-Type: text/plain\r\n\r\npart two\r\n--b--\r\n",
        "\\Seen");
    // gtest's ASSERT macros leave by a plain return, which a coroutine does not allow. Hence
    // EXPECT followed by co_return, or the CO_ASSERT form, where later lines need the value.
    rt_.block_on([&]() -> awaitable<void> {
        ImapSession s(imap(Security::Tls));
        auto caps = co_await s.connect();
        EXPECT_TRUE(caps) << (caps ? "" : caps.error().text());
        if (!caps)
            co_return;
        EXPECT_TRUE(co_await s.login(lease.user(), lease.password()));

        auto boxes = co_await s.list_mailboxes();
        CO_ASSERT_TRUE(boxes);
        // The pointer leads into *boxes, so it is good only until boxes is assigned again further
        // down. Null means the name is not listed.
        auto find = [&](std::string_view name) -> const ImapMailbox* {
            for (const auto& b : *boxes)
                if (b.name == name)
                    return &b;
            return nullptr;
        };
        if (boxes) {
            const ImapMailbox* sent = find("Sent");
            const ImapMailbox* archive = find("Archive");
            EXPECT_TRUE(sent && sent->special_use == SpecialUse::Sent);
            EXPECT_TRUE(archive && archive->special_use == SpecialUse::Archive);
        }

        // A folder typed with Chinese characters travels in modified UTF-7.
        EXPECT_TRUE(co_await s.create_mailbox("项目"));
        boxes = co_await s.list_mailboxes();
        // The list holds names in wire form, here &mHl27g- for 项目. Decoding finds the folder, and
        // the comparison then shows that the server kept the bytes encode_mailbox_name gives. If
        // nothing matches, listed stays empty and the comparison fails.
        std::string listed;
        for (const auto& b : *boxes)
            if (decode_mailbox_name(b.name) == "项目")
                listed = b.name;
        EXPECT_EQ(listed, encode_mailbox_name("项目"));

        auto info = co_await s.select_mailbox("INBOX");
        EXPECT_TRUE(info);
        if (!info)
            co_return;
        // With UIDs 1 and 2 in use, the next one to be given out is 3.
        EXPECT_EQ(info->exists, 2u);
        EXPECT_NE(info->uidvalidity, 0u);
        EXPECT_EQ(info->uidnext, 3u);

        auto headers = co_await s.fetch_headers("INBOX", 1, 2);
        EXPECT_TRUE(headers && headers->size() == 2);
        if (headers && headers->size() == 2) {
            CO_ASSERT_TRUE(headers->at(0).envelope && headers->at(0).header);
            EXPECT_EQ(headers->at(0).envelope->subject, "one");
            EXPECT_TRUE(text(*headers->at(0).header).starts_with("From: a@example.org"));
            EXPECT_NE(std::find(headers->at(1).flags.begin(), headers->at(1).flags.end(), "\\Seen"),
                      headers->at(1).flags.end());
        }
        const std::uint32_t both[] = {1, 2};
        auto bodies = co_await s.fetch_bodies("INBOX", both);
        EXPECT_TRUE(bodies && bodies->size() == 2 &&
                    text(bodies->at(0).second) == "first body\r\n");
        auto body = co_await s.fetch_body_text("INBOX", 1);
        EXPECT_TRUE(body && text(*body) == "first body\r\n");
        // The line break in front of a MIME boundary belongs to the boundary, so part 2 comes back
        // without a trailing CRLF.
        auto part = co_await s.fetch_part("INBOX", 2, "2");
        EXPECT_TRUE(part && text(*part) == "part two");

        // A failed or empty fetch also gives false. That suits a positive check, but a negative
        // one must look at the fetch result itself first, as the next check does.
        auto has_flag = [](const std::expected<std::vector<FetchItem>, ProtocolError>& items,
                           std::string_view flag) {
            return items && !items->empty() &&
                   std::find(items->at(0).flags.begin(), items->at(0).flags.end(), flag) !=
                       items->at(0).flags.end();
        };
        // Fetching peeks: the first message is still unseen.
        headers = co_await s.fetch_headers("INBOX", 1, 1);
        EXPECT_TRUE(headers && !has_flag(headers, "\\Seen"));

        // The .SILENT form asks the server not to send the new flags back, so a second fetch is
        // needed to see that the change took effect.
        EXPECT_TRUE(co_await s.store_flags("INBOX", "1", "+FLAGS.SILENT (\\Flagged)"));
        headers = co_await s.fetch_headers("INBOX", 1, 1);
        EXPECT_TRUE(has_flag(headers, "\\Flagged"));

        auto found = co_await s.uid_search("INBOX", "HEADER Message-ID \"<one@example.org>\"");
        EXPECT_EQ(found, (std::vector<std::uint32_t>{1}));

        // The copy may fail, may succeed without a COPYUID, or may report another UID, and each
        // breaks this check. The folder was created above and is still empty, so its first message
        // gets UID 1.
        auto copied = co_await s.uid_copy("INBOX", 1, "项目");
        EXPECT_TRUE(copied && *copied && (*copied)->second == 1u)
            << (copied ? "no COPYUID" : copied.error().text());

        // The delete works on the new name. Repeating it for a folder that is gone counts as
        // success, so a delete can be retried.
        EXPECT_TRUE(co_await s.rename_mailbox("项目", "旧项目"));
        EXPECT_TRUE(co_await s.delete_mailbox("旧项目"));
        EXPECT_TRUE(co_await s.delete_mailbox("旧项目")); // already gone
        auto refused = co_await s.create_mailbox("INBOX");
        EXPECT_TRUE(!refused && refused.error().detail.starts_with("CREATE 被拒: "));

        // CLOSE removes the messages marked \Deleted and ends the selected state. INBOX therefore
        // has to be selected again to see that one of the two messages is left.
        EXPECT_TRUE(co_await s.store_flags("INBOX", "2", "+FLAGS.SILENT (\\Deleted)"));
        EXPECT_TRUE(co_await s.close_mailbox("INBOX"));
        EXPECT_FALSE(s.selected());
        info = co_await s.select_mailbox("INBOX");
        EXPECT_TRUE(info && info->exists == 1);
        auto missing = co_await s.select_mailbox("Nope");
        EXPECT_TRUE(!missing && missing.error().detail.starts_with("SELECT 失败: "));
        co_await s.logout();
        EXPECT_FALSE(s.connected());
    }());
}

TEST_F(LiveSessions, ImapStarttlsTagsAndWrongPassword) {
    std::vector<std::string> trace;
    rt_.block_on([&]() -> awaitable<void> {
        ImapSession s(imap(Security::Starttls));
        s.set_trace([&](std::string_view l) { trace.emplace_back(l); });
        auto caps = co_await s.connect();
        EXPECT_TRUE(caps) << (caps ? "" : caps.error().text());
        auto login = co_await s.login(test_env("IMAP_USER"), "wrong password");
        EXPECT_FALSE(login);
        if (!login) {
            EXPECT_EQ(login.error().kind, ProtocolErrorKind::Auth);
        }
        co_await s.logout();
    }());
    std::vector<std::string> sent;
    for (const auto& l : trace)
        if (l.starts_with("C: "))
            sent.push_back(l);
    // The tag counter runs on across the TLS upgrade instead of starting over. Capabilities are
    // asked for again after STARTTLS because those received in clear no longer count. The LOGIN
    // arguments are replaced before the line reaches the trace.
    EXPECT_EQ(sent, (std::vector<std::string>{"C: A0001 CAPABILITY", "C: A0002 STARTTLS",
                                              "C: A0003 CAPABILITY", "C: A0004 CAPABILITY",
                                              "C: A0005 LOGIN <redacted>", "C: A0006 LOGOUT"}));
    // This goes through the whole trace, server lines included, not just the client lines compared
    // above.
    for (const auto& l : trace)
        EXPECT_EQ(l.find("wrong password"), std::string::npos);
}

TEST_F(LiveSessions, ImapThroughHttpProxy) {
    ProxyEndpoint proxy{ProxyKind::Http, test_env("HTTP_PROXY_HOST"),
                        test_env_port("HTTP_PROXY_PORT"), test_env("HTTP_PROXY_USER"),
                        test_env("HTTP_PROXY_PASSWORD")};
    rt_.block_on([&]() -> awaitable<void> {
        ImapSession s(imap(Security::Tls, proxy));
        auto caps = co_await s.connect();
        EXPECT_TRUE(caps) << (caps ? "" : caps.error().text());
        EXPECT_TRUE(co_await s.login(test_env("IMAP_USER"), test_env("IMAP_PASSWORD")));
        co_await s.logout();
    }());
}

TEST_F(LiveSessions, SmtpSendsOverStarttlsAndTls) {
    std::string user = test_env("SMTP_USER");
    // The process id keeps this run's recipients apart from those of other runs in what the
    // capture server holds.
    std::string tag = std::to_string(::getpid());
    // Lines that begin with a dot must come out unchanged after the server
    // removes the stuffing.
    std::string message = "From: " + user + "\r\nTo: x@example.org\r\nSubject: dots " + tag +
                          "\r\n\r\n.\r\n..two\r\n.leading\r\nlast line without break";
    for (Security security : {Security::Starttls, Security::Tls}) {
        auto rcpt =
            "rcpt-" + tag + (security == Security::Tls ? "-tls" : "-starttls") + "@example.org";
        auto result = rt_.block_on(smtp_send(smtp(security, user, test_env("SMTP_PASSWORD")),
                                             {rcpt, "second@example.org"}, to_bytes(message)));
        ASSERT_TRUE(result) << result.error().text();
        const orvan::testing::CapturedMessage* got = nullptr;
        auto captured = orvan::testing::captured_smtp_messages();
        for (const auto& m : captured)
            if (!m.rcpt_tos.empty() && m.rcpt_tos.front() == rcpt)
                got = &m;
        ASSERT_NE(got, nullptr);
        // The message has no final line break, so the client adds CRLF before the closing dot, and
        // that CRLF is part of what the server stores.
        EXPECT_EQ(got->data, message + "\r\n");
        EXPECT_EQ(got->mail_from, user);
        EXPECT_EQ(got->rcpt_tos, (std::vector<std::string>{rcpt, "second@example.org"}));
        EXPECT_EQ(got->listener, security == Security::Tls ? "tls" : "starttls");
    }
}

TEST_F(LiveSessions, SmtpBothAuthKindsAndRefusals) {
    std::string user = test_env("SMTP_USER");
    std::string password = test_env("SMTP_PASSWORD");
    rt_.block_on([&]() -> awaitable<void> {
        // SMTP allows one successful AUTH per connection, hence a new session for each mechanism.
        // Naming the mechanism matters too: authenticate chooses by itself and prefers LOGIN when
        // both are offered.
        for (AuthMechanism m : {AuthMechanism::Plain, AuthMechanism::Login}) {
            SmtpSession s;
            auto caps =
                co_await s.connect(test_env("SMTP_HOST"), test_env_port("SMTP_STARTTLS_PORT"),
                                   Security::Starttls, std::nullopt);
            EXPECT_TRUE(caps) << (caps ? "" : caps.error().text());
            auto ok = co_await s.authenticate_with(m, user, SecretBytes::from_text(password));
            EXPECT_TRUE(ok) << auth_mechanism_name(m);
            co_await s.quit();
        }
        SmtpSession wrong;
        co_await wrong.connect(test_env("SMTP_HOST"), test_env_port("SMTPS_PORT"), Security::Tls,
                               std::nullopt);
        auto refused = co_await wrong.authenticate(user, SecretBytes::from_text("nope"));
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().kind, ProtocolErrorKind::Auth);
            // text() puts the label of the error kind before the detail, and the detail begins
            // with the same words, so they appear twice ahead of the server's 535.
            EXPECT_TRUE(refused.error().text().starts_with("认证失败: 认证失败: 535"))
                << refused.error().text();
        }
    }());

    // SMTP_SIZE_LIMIT must match the SIZE the server announces. One byte more is the smallest
    // message that is refused: with a limit of 1000 the text names 1001B and 1000B.
    auto limit = std::stoull(test_env("SMTP_SIZE_LIMIT"));
    auto big = rt_.block_on(
        smtp_send(smtp(Security::Tls, user, password), {"big@example.org"}, Bytes(limit + 1, 'x')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ProtocolErrorKind::ServerLimit);
    EXPECT_EQ(big.error().detail, "邮件 " + std::to_string(limit + 1) + "B 超过服务器附件限额 " +
                                      std::to_string(limit) + "B");

    auto none = rt_.block_on(smtp_send(smtp(Security::Tls, user, password), {}, to_bytes("x")));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail, "无收件人");

    // The probe takes neither recipients nor a message, yet it logs in, so it can report a wrong
    // password.
    auto probe = rt_.block_on(smtp_probe(smtp(Security::Tls, user, "nope")));
    EXPECT_TRUE(!probe && probe.error().kind == ProtocolErrorKind::Auth);
}

TEST_F(LiveSessions, SmtpProbeThroughSocksProxy) {
    auto config = smtp(Security::Tls, test_env("SMTP_USER"), test_env("SMTP_PASSWORD"));
    config.proxy =
        ProxyEndpoint{ProxyKind::Socks5, test_env("SOCKS_HOST"), test_env_port("SOCKS_PORT"),
                      test_env("SOCKS_USER"), test_env("SOCKS_PASSWORD")};
    auto probe = rt_.block_on(smtp_probe(std::move(config)));
    EXPECT_TRUE(probe) << probe.error().text();
}
