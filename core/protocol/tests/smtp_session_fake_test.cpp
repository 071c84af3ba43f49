// The SMTP session against a scripted server.

#include "protocol/smtp.hpp"

#include "common/async_runtime.hpp"
#include "common/base64.hpp"
#include "fake_connect.hpp"
#include "fake_server.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvan;
using namespace orvan::protocol;
using namespace orvan::testing;
using namespace std::chrono_literals;
using asio::awaitable;

namespace {

// The left script is taken by value and extended, so a shared prefix such as logged_in can be
// joined to different endings without changing.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The script greets, reads the EHLO and answers it. Steps appended to it start with the first
// command after EHLO.
std::vector<Step> greeted(std::string ehlo_reply) {
    return {send("220 mx.example ESMTP\r\n"), expect(), send(std::move(ehlo_reply))};
}

// SIZE 100 is what makes a 101-byte message too large in the refusal test. Offering both
// mechanisms makes the session take LOGIN, which costs three client lines where PLAIN costs one.
const std::string kEhlo = "250-mx.example\r\n250-SIZE 100\r\n250 AUTH PLAIN LOGIN\r\n";

std::string b64(std::string_view s) {
    return base64_encode(as_bytes(s));
}

// Connects, logs in and sends; the error or the result text.
struct Outcome {
    std::expected<std::string, ProtocolError> result = std::string();
    std::vector<std::string> trace;
};

// Runs the client side in the order the session needs: connect and EHLO, log in, send. The first
// error is returned at once and later stages do not run. QUIT follows a successful send only, so
// transcripts of failed sends have none.
Outcome send_through(FakeServer& server, Security security, std::vector<std::string> rcpts,
                     std::string message, std::chrono::milliseconds limit = 5s) {
    AsyncRuntime rt(1, 1);
    Outcome out;
    out.result = rt.block_on([&]() -> awaitable<std::expected<std::string, ProtocolError>> {
        SmtpSession s;
        s.set_trace([&](std::string_view l) { out.trace.emplace_back(l); });
        s.set_reply_timeout(limit);
        auto stream = co_await open_plain(server.port());
        auto caps = co_await s.connect_stream(std::move(stream), security, "127.0.0.1");
        if (!caps)
            co_return std::unexpected(caps.error());
        auto login = co_await s.authenticate("me@example.org", SecretBytes::from_text("s3cret"));
        if (!login)
            co_return std::unexpected(login.error());
        auto sent = co_await s.send_mail("me@example.org", rcpts, as_bytes(message));
        if (!sent)
            co_return std::unexpected(sent.error());
        co_await s.quit();
        co_return *sent;
    }());
    return out;
}

} // namespace

TEST(SmtpSessionFake, FullSendWithAuthLoginAndDotStuffing) {
    // Each expect() takes one client line into the transcript, while read_to_dot() takes the
    // message up to the lone dot as one entry. For a recipient, 251 and 252 count as accepted,
    // just like 250.
    FakeServer server(greeted(kEhlo) +
                      std::vector<Step>{expect(), send("334 VXNlcm5hbWU6\r\n"), expect(),
                                        send("334 UGFzc3dvcmQ6\r\n"), expect(), send("235 ok\r\n"),
                                        expect(), send("250 sender ok\r\n"), expect(),
                                        send("251 will forward\r\n"), expect(),
                                        send("252 cannot verify\r\n"), expect(), send("354 go\r\n"),
                                        read_to_dot(), send("250-queued as 1\r\n250 thanks\r\n"),
                                        expect(), send("221 bye\r\n")});
    auto out = send_through(server, Security::None, {"a@x.org", "b@x.org"}, ".a\r\n.\r\nend\n");
    ASSERT_TRUE(out.result) << out.result.error().detail;
    // The code is dropped and the two reply lines are joined with " | ", whereas error texts keep
    // the code and use " / ".
    EXPECT_EQ(*out.result, "queued as 1 | thanks");
    // User and password go base64-coded on lines of their own. In the message, ".a" and "." get a
    // second dot, and because "end\n" does not end in CRLF, one is added before the closing dot.
    EXPECT_EQ(server.transcript(),
              (std::vector<std::string>{
                  "EHLO [127.0.0.1]\r\n", "AUTH LOGIN\r\n", b64("me@example.org") + "\r\n",
                  b64("s3cret") + "\r\n", "MAIL FROM:<me@example.org>\r\n", "RCPT TO:<a@x.org>\r\n",
                  "RCPT TO:<b@x.org>\r\n", "DATA\r\n", "..a\r\n..\r\nend\n\r\n.\r\n", "QUIT\r\n"}));
    // The trace must not hold the password in its base64 form either, as anyone can turn that back
    // into clear text.
    for (const auto& l : out.trace)
        EXPECT_EQ(l.find(b64("s3cret")), std::string::npos) << l;
}

TEST(SmtpSessionFake, AuthPlainWhenLoginIsMissing) {
    // With LOGIN not on offer the session takes PLAIN, which carries user and password in the AUTH
    // line itself, so the transcript is just EHLO and AUTH.
    FakeServer server(greeted("250-mx\r\n250 AUTH PLAIN\r\n") +
                      std::vector<Step>{expect(), send("535 5.7.8 no\r\n"), close_connection()});
    auto out = send_through(server, Security::None, {"a@x.org"}, "x");
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, ProtocolErrorKind::Auth);
    EXPECT_EQ(out.result.error().text(), "认证失败: 认证失败: 535 5.7.8 no");
    auto sent = server.transcript();
    ASSERT_EQ(sent.size(), 2u);
    // NUL, 14 bytes of user, NUL and 6 bytes of password make the 22 bytes.
    EXPECT_EQ(sent[1], "AUTH PLAIN " + b64(std::string("\0me@example.org\0s3cret", 22)) + "\r\n");
}

TEST(SmtpSessionFake, RefusalsStopTheSend) {
    // These steps cover four client lines: EHLO, AUTH LOGIN, user and password. A case that fails
    // after login but before MAIL FROM therefore counts 4.
    const std::vector<Step> logged_in =
        greeted(kEhlo) + std::vector<Step>{expect(), send("334 a\r\n"), expect(), send("334 b\r\n"),
                                           expect(), send("235 ok\r\n")};
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> rcpts;
        std::string message;
        ProtocolErrorKind kind;
        std::string error;
        // How many entries the server has read, which pins the stage of the failure. For the
        // rejected message, four login lines, MAIL FROM, RCPT TO, DATA and the message itself make
        // 8.
        std::size_t commands_sent;
    };
    std::vector<Case> cases{
        {"greeting",
         {send("554 go away\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "SMTP 异常问候: 554 go away",
         0},
        {"ehlo refused",
         {send("220 hi\r\n"), expect(), send("502 no\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "EHLO 被拒: 502 no",
         1},
        {"ehlo 3xx is fine, only unknown mechanisms",
         {send("220 hi\r\n"), expect(), send("350-mx\r\n350 AUTH XOAUTH2 CRAM-MD5\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Unsupported,
         "服务器仅宣告暂不支持的 AUTH 机制（XOAUTH2 CRAM-MD5）；XOAUTH2 分支预留，CRAM-MD5 未实现",
         1},
        {"login start",
         greeted(kEhlo) + std::vector<Step>{expect(), send("504 no login\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Auth,
         "AUTH LOGIN 起始被拒: 504 no login",
         2},
        {"login user",
         greeted(kEhlo) +
             std::vector<Step>{expect(), send("334 a\r\n"), expect(), send("535 who\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Auth,
         "AUTH LOGIN 用户名步被拒: 535 who",
         3},
        {"no recipients", logged_in, {}, "x", ProtocolErrorKind::Protocol, "无收件人", 4},
        {"size",
         logged_in,
         {"a@x.org"},
         std::string(101, 'x'),
         ProtocolErrorKind::ServerLimit,
         "邮件 101B 超过服务器附件限额 100B",
         4},
        {"bad address",
         logged_in,
         {"a@x.org", "b@x.org>\r\nRCPT TO:<c@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "地址含非法字符（CR、LF、NUL 或尖括号）",
         4},
        {"mail from",
         logged_in + std::vector<Step>{expect(), send("550 no\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "MAIL FROM 被拒: 550 no",
         5},
        {"second of three recipients",
         logged_in + std::vector<Step>{expect(), send("250 ok\r\n"), expect(), send("250 ok\r\n"),
                                       expect(), send("550-no such\r\n550 user\r\n")},
         {"a@x.org", "b@x.org", "c@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "RCPT TO <b@x.org> 被拒: 550 no such / user",
         7},
        {"data",
         logged_in + std::vector<Step>{expect(), send("250 ok\r\n"), expect(), send("250 ok\r\n"),
                                       expect(), send("451 later\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "DATA 未就绪: 451 later",
         7},
        {"message",
         logged_in + std::vector<Step>{expect(), send("250 ok\r\n"), expect(), send("250 ok\r\n"),
                                       expect(), send("354 go\r\n"), read_to_dot(),
                                       send("554 spam\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "DATA 上传被拒: 554 spam",
         8},
        {"odd reply line",
         {send("220 hi\r\n"), expect(), send("25O ok\r\n")},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Protocol,
         "SMTP 回复异常: 25O ok",
         1},
        {"closed",
         {send("220 hi\r\n"), expect()},
         {"a@x.org"},
         "x",
         ProtocolErrorKind::Io,
         "SMTP 连接关闭",
         1},
    };
    for (auto& c : cases) {
        // A client that went on after the refusal would meet a closed connection and report a
        // different error. In the last case this close is itself the event under test.
        c.steps.push_back(close_connection());
        FakeServer server(c.steps);
        auto out = send_through(server, Security::None, c.rcpts, c.message);
        ASSERT_FALSE(out.result) << c.name;
        EXPECT_EQ(out.result.error().kind, c.kind) << c.name;
        EXPECT_EQ(out.result.error().detail, c.error) << c.name;
        EXPECT_EQ(server.transcript().size(), c.commands_sent) << c.name;
    }
}

TEST(SmtpSessionFake, StarttlsIsRequiredBeforeCredentials) {
    struct Case {
        std::vector<Step> steps;
        std::string error;
    };
    // The two ways of not getting TLS: the server does not offer STARTTLS, or it offers it and
    // then answers 454. Neither may lead to a login in clear text.
    std::vector<Case> cases{
        {greeted(kEhlo), "服务器无 STARTTLS 能力（587 强校验口径）"},
        {greeted("250-mx\r\n250 STARTTLS\r\n") +
             std::vector<Step>{expect(), send("454 not now\r\n")},
         "STARTTLS 被拒: 454 not now"},
    };
    AsyncRuntime rt(1, 1);
    for (auto& c : cases) {
        // Whatever the client sends after the refusal is recorded.
        c.steps.push_back(expect());
        // The script would accept a login, so a failed one below comes from the client and not
        // from the server.
        c.steps.push_back(send("235 ok\r\n"));
        FakeServer server(c.steps);
        rt.block_on([&]() -> awaitable<void> {
            SmtpSession s;
            auto stream = co_await open_plain(server.port());
            auto caps =
                co_await s.connect_stream(std::move(stream), Security::Starttls, "127.0.0.1");
            EXPECT_FALSE(caps);
            if (caps)
                co_return;
            EXPECT_EQ(caps.error().kind, ProtocolErrorKind::Tls);
            EXPECT_EQ(caps.error().detail, c.error);
            // The plain connection is gone: no password can follow.
            EXPECT_FALSE(s.connected());
            auto login = co_await s.authenticate_with(AuthMechanism::Plain, "me@example.org",
                                                      SecretBytes::from_text("s3cret"));
            EXPECT_FALSE(login);
        }());
        for (const auto& sent : server.transcript())
            EXPECT_FALSE(sent.starts_with("AUTH")) << sent;
    }
}

// A session opened for TLS that ends up on a plain stream refuses to send
// credentials over it.
TEST(SmtpSessionFake, CredentialsNeverTravelInClearWhenTlsWasAskedFor) {
    FakeServer server(greeted(kEhlo) + std::vector<Step>{expect(), send("235 ok\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        SmtpSession s;
        auto stream = co_await open_plain(server.port());
        // With Security::Tls, connect_stream takes the stream as it is, and the EHLO works in
        // clear. The check for encryption therefore has to sit in the authentication step as well.
        auto caps = co_await s.connect_stream(std::move(stream), Security::Tls, "127.0.0.1");
        EXPECT_TRUE(caps);
        // Both mechanisms must refuse before writing anything; the transcript below holds the EHLO
        // alone.
        for (auto mechanism : {AuthMechanism::Login, AuthMechanism::Plain}) {
            auto login =
                co_await s.authenticate_with(mechanism, "me", SecretBytes::from_text("s3cret"));
            EXPECT_FALSE(login);
            if (!login) {
                EXPECT_EQ(login.error().kind, ProtocolErrorKind::Tls);
                EXPECT_EQ(login.error().detail, "连接未加密，拒绝发送凭据");
            }
        }
        // This drops the connection without a QUIT, which would otherwise add an entry to the
        // transcript.
        s.disconnect();
    }());
    EXPECT_EQ(server.transcript(), (std::vector<std::string>{"EHLO [127.0.0.1]\r\n"}));
}

TEST(SmtpSessionFake, StalledServerTimesOut) {
    // The hyphen after 334 means the reply is not finished, so the client waits for another line.
    // hold() keeps the connection open, so the wait ends by the 300 ms limit and not by a closed
    // connection.
    FakeServer server(greeted(kEhlo) +
                      std::vector<Step>{expect(), send("334-partial\r\n"), hold()});
    auto out = send_through(server, Security::None, {"a@x.org"}, "x", 300ms);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, ProtocolErrorKind::Timeout);
    EXPECT_EQ(out.result.error().detail, "SMTP 读回复超时");
}

// A server that sends a byte now and then never trips the reply limit; the
// command's own deadline ends it.
TEST(SmtpSessionFake, TricklingServerMeetsTheCommandDeadline) {
    std::vector<Step> steps{send("220 mx.example ESMTP\r\n"), expect()};
    // The 32 bytes of the EHLO reply go out one at a time, each after a pause. No single wait is
    // long, but together they take longer than the command is given.
    for (char c : std::string("250-mx.example\r\n250 AUTH PLAIN\r\n")) {
        steps.push_back(pause(150));
        steps.push_back(send(std::string(1, c)));
    }
    FakeServer server(steps);
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        SmtpSession s;
        // The reply limit of 2 s lies above the deadline of 1 s, so the deadline fires first. The
        // words in brackets at the end of the error text tell the two apart: the stalled server
        // above gives the text without them.
        s.set_reply_timeout(2s);
        s.set_command_deadline(1s, 1024);
        auto stream = co_await open_plain(server.port());
        auto caps = co_await s.connect_stream(std::move(stream), Security::None, "127.0.0.1");
        EXPECT_FALSE(caps);
        if (caps)
            co_return;
        EXPECT_EQ(caps.error().kind, ProtocolErrorKind::Timeout);
        EXPECT_EQ(caps.error().detail, "SMTP 读回复超时（总时限已到）");
        // The connection is dropped after the time-out, as the late rest of a reply could be taken
        // for the answer to the next command.
        EXPECT_FALSE(s.connected());
    }());
}

// The TCP and proxy stage of a send or probe is bounded as the settings say.
TEST(SmtpSessionFake, ConnectTimeoutFromTheSettings) {
    // The proxy stays silent once connected, so it is the proxy handshake that hangs, before any
    // SMTP is spoken.
    FakeServer proxy({hold()});
    AsyncRuntime rt(1, 1);
    auto r = rt.block_on([&]() -> awaitable<std::expected<void, ProtocolError>> {
        SmtpAccountConfig config;
        // The proxy does not answer, so this name just has to appear in the error text; no such
        // server is needed.
        config.host = "smtp.example.org";
        config.port = 587;
        config.security = Security::Starttls;
        config.proxy = ProxyEndpoint{ProxyKind::Http, "127.0.0.1", proxy.port(), {}, {}};
        config.username = "me@example.org";
        config.secret = SecretBytes::from_text("s3cret");
        config.connect_timeout = 300ms;
        co_return co_await smtp_probe(std::move(config));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
    EXPECT_EQ(r.error().detail, "SMTP 代理连接超时（HTTP 127.0.0.1:" +
                                    std::to_string(proxy.port()) + " → smtp.example.org:587）");
}

// A send with a session time-out ends by it, however much time each command
// would get by itself: the server answers the greeting, then nothing more.
TEST(SmtpSessionFake, SessionTimeoutBoundsTheWholeSend) {
    FakeServer server({send("220 fake ready\r\n"), expect(), hold()});
    AsyncRuntime rt(1, 1);
    auto r = rt.block_on([&]() -> awaitable<std::expected<std::string, ProtocolError>> {
        SmtpAccountConfig config;
        config.host = "127.0.0.1";
        config.port = server.port();
        config.security = Security::None;
        config.username = "me@example.org";
        config.secret = SecretBytes::from_text("s3cret");
        std::string text = "Subject: x\r\n\r\nbody\r\n";
        std::vector<std::string> recipients{"you@example.org"};
        // The last argument, 400 ms, limits the send as a whole. When it runs out, the error has
        // the same kind and text as an expired command deadline, so a caller cannot tell the two
        // apart by them.
        co_return co_await smtp_send(std::move(config), std::move(recipients),
                                     Bytes(text.begin(), text.end()), 400ms);
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
    EXPECT_EQ(r.error().detail, "SMTP 读回复超时（总时限已到）");
}
