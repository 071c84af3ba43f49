// The IMAP session against a scripted server: what real servers rarely send.

#include "protocol/imap_session.hpp"

#include "common/async_runtime.hpp"
#include "fake_connect.hpp"
#include "fake_server.hpp"
#include "tests/support/result_checks.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace orvan;
using namespace orvan::protocol;
using namespace orvan::testing;
using namespace std::chrono_literals;
using asio::awaitable;

namespace {

// Greeting and the CAPABILITY every connection starts with.
std::vector<Step> opening(std::string caps = "IMAP4rev1 IDLE") {
    // Uses up tag A0001, so the first command a test runs after connecting is A0002, and the
    // scripted answers below have to carry that number.
    return {send("* OK ready\r\n"), expect(),
            send("* CAPABILITY " + caps + "\r\nA0001 OK done\r\n")};
}

// Joins script fragments. The left side is taken by value and extended in place. A bare braced
// list can't be an operand of +, which is why the callers spell out std::vector<Step>{...}.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the bytes into a string so they can be compared with literals and printed when an
// expectation fails.
std::string text(const Bytes& b) {
    return std::string(as_text(b));
}

} // namespace

// A response runs until the line carrying the command's own tag. What comes before is kept as
// sent: untagged data, a continuation line, a completion under another tag and an untagged line of
// no known form. The status word of the tagged line is matched without regard to case, since "no"
// counts as NO.
TEST(ImapSessionFake, TagsResponseLinesAndNo) {
    FakeServer server(
        opening() +
        std::vector<Step>{
            expect(),
            send("* 3 EXISTS\r\n+ go on\r\nA0000 OK other\r\n* odd line\r\nA0002 no Nope here\r\n"),
            expect(), send("A0003 OK fine\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        auto caps = co_await connect_imap(s, server.port());
        EXPECT_TRUE(caps && caps->idle);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // argument in two.
        EXPECT_EQ(s.capabilities(), (std::vector<std::string>{"IMAP4rev1", "IDLE"}));
        auto r = co_await s.run_command("NOOP");
        // The gtest ASSERT macros expand to a plain return, which a coroutine may not contain, so
        // fatal checks inside these lambdas use the CO_ variants.
        CO_ASSERT_TRUE(r);
        // A NO is a result with ok false, not an error. It is left to the caller to decide what a
        // refusal means; BAD is handled differently, as a later test shows.
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->text, "Nope here");
        std::vector<std::string> lines;
        for (auto& l : r->lines)
            lines.push_back(text(l));
        // Lines keep their CR LF, and the tagged line is the last entry, so lines holds one entry
        // even for a command answered by its completion alone.
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"* 3 EXISTS\r\n", "+ go on\r\n", "A0000 OK other\r\n",
                                            "* odd line\r\n", "A0002 no Nope here\r\n"}));
        auto again = co_await s.run_command("NOOP");
        EXPECT_TRUE(again && again->ok);
        // The counter holds the number of the next tag: CAPABILITY and two NOOPs took 1 to 3,
        // leaving 4.
        EXPECT_EQ(s.tag_counter(), 4u);
    }());
    EXPECT_EQ(server.transcript(), (std::vector<std::string>{"A0001 CAPABILITY\r\n",
                                                             "A0002 NOOP\r\n", "A0003 NOOP\r\n"}));
}

// Covers a session that was not connected. The command fails at once with its own error text, and
// logout has nothing to do but must still return normally.
TEST(ImapSessionFake, WithoutStreamNothingIsSentAndTagsStillAdvance) {
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        auto r = co_await s.run_command("NOOP");
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail, "连接未建立");
        // The counter starts at 1 and the tag is taken before the missing stream is noticed, so
        // one failed command moves it to 2.
        EXPECT_EQ(s.tag_counter(), 2u);
        co_await s.logout(); // sends nothing, never fails
        EXPECT_FALSE(s.connected());
    }());
}

// Only the status words OK and PREAUTH let a connection go on, and here, unlike in a tagged line,
// case matters: "* ok" is refused. The error quotes the greeting without its CR LF.
TEST(ImapSessionFake, Greetings) {
    struct Case {
        std::string greeting;
        std::optional<std::string> error;
    };
    // The last case sends nothing before closing, so the error text ends right after its prefix,
    // with no greeting to quote.
    const Case cases[] = {
        {"* OK [CAPABILITY IMAP4rev1] hello\r\n", std::nullopt},
        {"* PREAUTH welcome\r\n", std::nullopt},
        {"* ok lower case\r\n", "异常问候: * ok lower case"},
        {"* BYE go away\r\n", "异常问候: * BYE go away"},
        {"", "异常问候: "},
    };
    AsyncRuntime rt(1, 1);
    for (const auto& c : cases) {
        std::vector<Step> steps;
        if (!c.greeting.empty())
            steps.push_back(send(c.greeting));
        if (c.error) {
            steps.push_back(close_connection());
        } else {
            // The script waits for a CAPABILITY request after both accepted greetings, also after
            // the one that already lists capabilities in its response code.
            steps.push_back(expect());
            steps.push_back(send("* CAPABILITY IMAP4rev1\r\nA0001 OK\r\n"));
        }
        FakeServer server(steps);
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            auto r = co_await connect_imap(s, server.port());
            if (c.error) {
                EXPECT_FALSE(r) << c.greeting;
                // EXPECT_FALSE records a failure but does not stop the coroutine, so this guard
                // keeps error() from being called on a result that holds a value.
                if (!r) {
                    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
                    EXPECT_EQ(r.error().detail, *c.error);
                }
                EXPECT_FALSE(s.connected());
            } else {
                EXPECT_TRUE(r) << c.greeting;
            }
        }());
    }
}

// BAD comes back as a Protocol error, where NO would be a result with ok false. The exchange is
// still complete once the tagged line is read, so the stream is in step and the next command,
// A0003, can use it.
TEST(ImapSessionFake, BadFailsTheCommandButKeepsTheConnection) {
    FakeServer server(opening() + std::vector<Step>{expect(),
                                                    send("* junk\r\nA0002 BAD Unknown command\r\n"),
                                                    expect(), send("A0003 OK fine\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        auto r = co_await s.run_command("FOO");
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
        // The detail carries the text after the status word with "BAD: " in front. The untagged "*
        // junk" before it does no harm and is not quoted.
        EXPECT_EQ(r.error().detail, "BAD: Unknown command");
        auto next = co_await s.run_command("NOOP");
        EXPECT_TRUE(next && next->ok);
    }());
}

// Literals have to be read by byte count, not by looking for line ends. In the first item the 12
// bytes are "ab", CR LF, "{99}", CR LF and "xy"; the "z" already belongs to the text after the
// literal. Taking the "{99}" for an announcement would make the reader wait for 99 bytes that
// don't come.
TEST(ImapSessionFake, OddLiterals) {
    FakeServer server(
        opening() +
        std::vector<Step>{expect(),
                          // A literal holding CR LF and something that looks like an
                          // announcement, one of length zero, and text after each literal.
                          send("* 1 FETCH (UID 7 BODY[1] {12}\r\nab\r\n{99}\r\nxyz FLAGS ())\r\n"),
                          send("* 2 FETCH (UID 8 BODY[1] {0}\r\n)\r\n"),
                          send("* 3 FETCH (UID 9 BODY[1] {3}\r\n"), send("a"),
                          send("bc)\r\nA0002 OK\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        auto r = co_await s.run_command("UID FETCH 7:9 (BODY.PEEK[1])");
        EXPECT_TRUE(r && r->ok);
        if (!r)
            co_return;
        // Three FETCH items and the tagged line. A literal does not split its item: the text
        // before it, its bytes and the text after it make up one entry.
        EXPECT_EQ(r->lines.size(), 4u);
        if (r->lines.size() != 4)
            co_return;
        EXPECT_EQ(text(r->lines[0]),
                  "* 1 FETCH (UID 7 BODY[1] {12}\r\nab\r\n{99}\r\nxyz FLAGS ())\r\n");
        EXPECT_EQ(text(r->lines[1]), "* 2 FETCH (UID 8 BODY[1] {0}\r\n)\r\n");
        // The three bytes of this literal arrived as "a" and "bc" in separate sends, and the
        // closing parenthesis came with the second. How the bytes were cut up in transit must not
        // show in the line.
        EXPECT_EQ(text(r->lines[2]), "* 3 FETCH (UID 9 BODY[1] {3}\r\nabc)\r\n");
    }());
}

// The stream can end after a whole line, inside a line or inside a literal. All three are Io
// errors that leave the session disconnected, but the text differs.
TEST(ImapSessionFake, EndOfStreamBetweenLinesAndInsideLiteral) {
    struct Case {
        std::string sent;
        std::string error;
    };
    // The last case announces 10 bytes and delivers 3, so the end comes while a counted read is
    // under way and is reported as "early eof". In the other two the reader was waiting for a line
    // end.
    const Case cases[] = {
        {"* 1 EXISTS\r\n", "连接关闭"},
        {"* 1 EXI", "连接关闭"},
        {"* 1 FETCH (BODY[] {10}\r\nabc", "early eof"},
    };
    AsyncRuntime rt(1, 1);
    for (const auto& c : cases) {
        FakeServer server(opening() +
                          std::vector<Step>{expect(), send(c.sent), close_connection()});
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            co_await connect_imap(s, server.port());
            auto r = co_await s.run_command("NOOP");
            EXPECT_FALSE(r);
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Io);
            EXPECT_EQ(r.error().detail, c.error);
            EXPECT_FALSE(s.connected());
        }());
    }
}

// The server sends one untagged line and then keeps the connection open in silence, so it is the
// time limit and not an end of stream that ends the command.
TEST(ImapSessionFake, StalledServerTimesOutAndTheSessionIsClosed) {
    FakeServer server(opening() + std::vector<Step>{expect(), send("* 1 EXISTS\r\n"), hold()});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        // Shortened after connecting, so that only the wait for the command's answer runs under
        // the 300 ms.
        s.set_line_timeout(300ms);
        auto r = co_await s.run_command("NOOP");
        EXPECT_FALSE(r);
        if (r)
            co_return;
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
        EXPECT_TRUE(r.error().detail.starts_with("读行超时 ")) << r.error().detail;
        // The late answer of the abandoned command can never be read as the
        // answer to the next one: the connection is gone.
        EXPECT_FALSE(s.connected());
        // This fails inside the session, with the same text as on a session that was not connected
        // in the first place.
        auto next = co_await s.run_command("NOOP");
        CO_ASSERT_FALSE(next);
        EXPECT_EQ(next.error().detail, "连接未建立");
    }());
}

// What one command's response holds, literals included, may not pass the
// limit; a server sending untagged lines without end runs into it instead of
// into the memory. Going over ends the command and, as a framing error does,
// the connection. The limit is counted afresh for each command.
TEST(ImapSessionFake, ResponseLimit) {
    // With a five-character tag this answer is 64 bytes on the wire: 12 for EXISTS, 37 for the
    // FETCH with its literal and 15 for the completion. It still goes over the 128-byte limit
    // below, because what is counted is the memory needed to hold the response, not the bytes
    // received.
    auto answer = [](const std::string& tag) {
        return "* 1 EXISTS\r\n* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n" + tag + " OK done\r\n";
    };
    std::string endless;
    // 1,000 lines of 12 bytes make 12,000 bytes against a limit of 4,096. There is no tagged line
    // among them, so a reader without a limit would go on collecting.
    for (int i = 0; i < 1000; ++i)
        endless += "* 1 EXISTS\r\n";
    // 2,000 bytes that would take over 100,000 to hold.
    const std::string bare_line_ends = std::string(2000, '\n') + "A0002 OK done\r\n";
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<Step> steps;
        // How many commands must succeed before the one that is to fail. With no error set, the
        // case ends after these.
        int answered;
        std::optional<std::string> error;
    };
    // The failing cases end their script with hold(), not with a close, so the error can't come
    // from the server leaving. The number in the expected text is the limit in bytes, for instance
    // 64 * 1024 as 65536.
    const Case cases[] = {
        {"within the limit, twice",
         1024,
         {expect(), send(answer("A0002")), expect(), send(answer("A0003"))},
         2,
         std::nullopt},
        {"over it",
         128,
         {expect(), send(answer("A0002")), hold()},
         0,
         "响应过大（解析所需内存将超过 128 字节）"},
        {"untagged lines without end",
         4096,
         {expect(), send(endless), hold()},
         0,
         "响应过大（解析所需内存将超过 4096 字节）"},
        {"bare line ends count what they cost",
         64 * 1024,
         {expect(), send(bare_line_ends), hold()},
         0,
         "响应过大（解析所需内存将超过 65536 字节）"},
    };
    AsyncRuntime rt(1, 1);
    for (const auto& c : cases) {
        FakeServer server(opening() + c.steps);
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            co_await connect_imap(s, server.port());
            // Set after connecting, so the greeting and the CAPABILITY answer are not measured
            // against the small limits.
            s.set_response_limit(c.limit);
            for (int i = 0; i < c.answered; ++i) {
                auto r = co_await s.run_command("NOOP");
                EXPECT_TRUE(r && r->ok) << c.name;
            }
            if (!c.error)
                co_return;
            auto r = co_await s.run_command("NOOP");
            EXPECT_FALSE(r) << c.name;
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol) << c.name;
            EXPECT_EQ(r.error().detail, *c.error) << c.name;
            EXPECT_FALSE(s.connected()) << c.name;
        }());
    }
}

// The line limit bounds the wait for further bytes, not the time a whole line takes. Measuring the
// whole line would cut off large messages on slow links.
TEST(ImapSessionFake, SlowButSteadyResponseIsNotCutOff) {
    // Each piece arrives well within the limit, the whole line takes longer.
    std::vector<Step> steps =
        opening() + std::vector<Step>{expect(), send("* 1 FETCH (BODY[] {40}\r\n")};
    // Eight pieces of five bytes fill the announced 40. With 150 ms before each, the literal takes
    // 1.2 seconds, twice the 600 ms limit set below, while no single gap comes near it.
    for (int i = 0; i < 8; ++i) {
        steps.push_back(pause(150));
        steps.push_back(send("01234"));
    }
    steps.push_back(send(")\r\nA0002 OK\r\n"));
    FakeServer server(steps);
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        s.set_line_timeout(600ms);
        auto r = co_await s.run_command("NOOP");
        EXPECT_TRUE(r && r->ok);
    }());
}

// A server that sends a byte now and then never trips the line limit; the
// command's own deadline ends it, and the greeting's likewise.
TEST(ImapSessionFake, TricklingServerMeetsTheCommandDeadline) {
    // Builds a script that sends the text one byte at a time, 150 ms apart. That is far under the
    // 2-second line limit used below, so this limit can't be what ends the exchange.
    auto trickle = [](const std::string& text) {
        std::vector<Step> steps;
        for (char c : text) {
            steps.push_back(pause(150));
            steps.push_back(send(std::string(1, c)));
        }
        return steps;
    };
    AsyncRuntime rt(1, 1);
    {
        // The trickled text is 24 bytes and takes 3.6 seconds, so the tagged OK is still far off
        // when the 1-second deadline passes; by then about six bytes have arrived.
        FakeServer server(opening() + std::vector<Step>{expect()} +
                          trickle("* 1 EXISTS\r\n* 2 EXISTS\r\n") +
                          std::vector<Step>{send("A0002 OK done\r\n")});
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            co_await connect_imap(s, server.port());
            s.set_line_timeout(2s);
            // One second to start with and a rate of 1,024 bytes a second: the few bytes that
            // trickle in earn no more than milliseconds on top.
            s.set_command_pace({1s, 1024});
            auto r = co_await s.run_command("NOOP");
            EXPECT_FALSE(r);
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
            EXPECT_EQ(r.error().detail, "命令超时：1s 内未收完响应");
            EXPECT_FALSE(s.connected());
        }());
    }
    {
        // The greeting is 22 bytes, or 3.3 seconds at this speed, and so also outlasts the one
        // second allowed.
        FakeServer server(
            trickle("* OK trickling hello\r\n") +
            std::vector<Step>{expect(), send("* CAPABILITY IMAP4rev1\r\nA0001 OK\r\n")});
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            // Both limits are set before connecting, because the greeting is read as part of
            // connect.
            s.set_line_timeout(2s);
            s.set_command_pace({1s, 1024});
            auto r = co_await connect_imap(s, server.port());
            EXPECT_FALSE(r);
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
            // The text names the greeting and the one second of the command pace, not the two
            // seconds of the line limit.
            EXPECT_EQ(r.error().detail, "读问候超时 1s");
            EXPECT_FALSE(s.connected());
        }());
    }
}

// A server that keeps sending at a rate the first minute's allowance is
// given by (1 KiB a second in this scaled pace) earns no more than the pace
// allows past it, and meets the deadline; one that sends faster than that
// earns time past the first minute's.
TEST(ImapSessionFake, AServerKeepingToTheSlowRateMeetsTheDeadline) {
    // The allowance starts at 200 ms and grows by a second for each 1,024 bytes until it reaches
    // one second. Past that, a further second costs 16 KiB.
    const CommandPace pace{200ms, 1024, 1s, 16 * 1024};
    AsyncRuntime rt(1, 1);
    {
        // 8 KiB a second for six seconds: allowed by the slow rate alone,
        // the command would end with the server's OK.
        std::vector<Step> steps = opening() + std::vector<Step>{expect()};
        // Each piece is 800 bytes: 5 for "* OK ", 793 of filler and CR LF. At 16 KiB a second it
        // earns about 49 ms but takes 100 ms to come, so the deadline catches up long before the
        // six seconds are over. At the slow rate it would earn about 780 ms and the deadline would
        // keep moving away.
        for (int i = 0; i < 60; ++i) {
            steps.push_back(pause(100));
            steps.push_back(send("* OK " + std::string(793, 'x') + "\r\n"));
        }
        steps.push_back(send("A0002 OK done\r\n"));
        FakeServer server(steps);
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            co_await connect_imap(s, server.port());
            s.set_command_pace(pace);
            auto r = co_await s.run_command("NOOP");
            CO_ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
            // The time allowed depends on how much had arrived, so the seconds in the text are not
            // compared.
            EXPECT_TRUE(r.error().detail.starts_with("命令超时：")) << r.error().detail;
            EXPECT_FALSE(s.connected());
        }());
    }
    {
        // 48 KiB at once earn three seconds past the first one.
        FakeServer server(opening() +
                          std::vector<Step>{expect(),
                                            send("* OK " + std::string(48 * 1024, 'x') + "\r\n"),
                                            pause(1500), send("A0002 OK done\r\n")});
        // The OK comes 1.5 seconds after the large line. That is past the first second, so the
        // command succeeds only if the 48 KiB have earned more time.
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            co_await connect_imap(s, server.port());
            s.set_command_pace(pace);
            auto r = co_await s.run_command("NOOP");
            CO_ASSERT_TRUE(r);
            EXPECT_TRUE(r->ok);
        }());
    }
}

// When a token is refused, the server first sends a continuation line with the reason and gives
// its tagged NO only after the client has answered. Without that answer both sides would wait for
// each other.
TEST(ImapSessionFake, Xoauth2ErrorChallengeIsAnswered) {
    FakeServer server(
        opening() +
        std::vector<Step>{expect(), send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), expect(),
                          send("A0002 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n")});
    AsyncRuntime rt(1, 1);
    // Declared outside the coroutine because the callback holds a reference to it and the lines
    // are examined after the session is gone.
    std::vector<std::string> trace;
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        s.set_trace([&](std::string_view l) { trace.emplace_back(l); });
        co_await connect_imap(s, server.port());
        auto r = co_await s.authenticate_xoauth2("me@example.org", "secret-token");
        EXPECT_FALSE(r);
        if (r)
            co_return;
        // A refused sign-in is an Auth error, so that callers can tell bad credentials from a
        // fault in the exchange. The detail is the text of the NO with its response code kept.
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Auth);
        EXPECT_EQ(r.error().detail, "[AUTHENTICATIONFAILED] Invalid credentials");
    }());
    auto sent = server.transcript();
    // Outside the coroutine the ordinary ASSERT works, and it is needed here: the lines below
    // index into the vector.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[1].starts_with("A0002 AUTHENTICATE XOAUTH2 "));
    // The answer to the challenge is an empty line. It carries no tag because it continues the
    // command already running.
    EXPECT_EQ(sent[2], "\r\n");
    // The trace may show that the command was sent, but not followed by its argument, which
    // contains the token.
    for (const auto& l : trace)
        EXPECT_EQ(l.find("AUTHENTICATE XOAUTH2 dXNlc"), std::string::npos) << l;
}

// Covers how credentials are put on the wire, what the trace shows of them and what is refused
// before sending. The traced lines are searched for both passwords after the session has ended.
TEST(ImapSessionFake, LoginQuotesAndRedactsTheTrace) {
    FakeServer server(
        opening() +
        std::vector<Step>{expect(),
                          send("* CAPABILITY IMAP4rev1 QRESYNC\r\nA0002 OK [CAPABILITY X] in\r\n"),
                          expect(), send("A0003 NO [AUTHENTICATIONFAILED] bad\r\n")});
    AsyncRuntime rt(1, 1);
    std::vector<std::string> trace;
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        s.set_trace([&](std::string_view l) { trace.emplace_back(l); });
        co_await connect_imap(s, server.port());
        // The quote in the name and the backslash in the password each need a backslash in front
        // inside a quoted string, so a"b is sent as "a\"b". Otherwise the string would end early,
        // or its closing quote would be taken as escaped.
        auto r = co_await s.login("a\"b", "pa ss\\");
        EXPECT_TRUE(r);
        // Capabilities announced with the login are not read.
        EXPECT_TRUE(r && r->idle && !r->qresync);
        auto refused = co_await s.login("u", "hunter2");
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ProtocolErrorKind::Auth);
        // text() puts the name of the error kind in front of the detail; the detail alone is just
        // the server's words.
        EXPECT_EQ(refused.error().text(), "认证失败: [AUTHENTICATIONFAILED] bad");
        // A CR LF inside a name would end the LOGIN line and turn the rest into a command of its
        // own. It is refused as a Protocol error, not as Auth, since no server has judged the
        // credentials.
        auto bad_user = co_await s.login("u\r\nA9 DELETE INBOX", "x");
        CO_ASSERT_FALSE(bad_user);
        EXPECT_EQ(bad_user.error().kind, ProtocolErrorKind::Protocol);
    }());
    auto sent = server.transcript();
    // CAPABILITY and two LOGINs. The third login is not among them, which shows that the name with
    // the line break was turned down before sending.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "A0002 LOGIN \"a\\\"b\" \"pa ss\\\\\"\r\n");
    for (const auto& l : trace) {
        EXPECT_EQ(l.find("pa ss"), std::string::npos) << l;
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    }
    // Tag and command name stay readable in the trace, and the arguments as a whole give way to a
    // placeholder, the user name included.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "C: A0002 LOGIN <redacted>"), trace.end());
}

// When STARTTLS can't be had, connect must fail and drop the connection; going on in plain text
// would expose the password. The three ways are a capability not offered, a NO and a BAD.
TEST(ImapSessionFake, StarttlsRefusals) {
    struct Case {
        std::vector<Step> steps;
        ProtocolErrorKind kind;
        std::string error;
        // The number of lines the server should have recorded: 1 for CAPABILITY alone, 2 when
        // STARTTLS was sent as well.
        std::size_t sent;
    };
    // "STARTTLSX" is not STARTTLS: capabilities are compared as whole words, so in this case the
    // command is not even sent. A NO is reported as a Tls error with the server's text, while a
    // BAD keeps the Protocol kind it has for other commands.
    std::vector<Case> cases{
        {opening("IMAP4rev1 STARTTLSX"), ProtocolErrorKind::Protocol,
         "服务器无 STARTTLS 能力（143 端口强校验口径应改用 993）", 1},
        {opening("IMAP4rev1 STARTTLS") + std::vector<Step>{expect(), send("A0002 NO not now\r\n")},
         ProtocolErrorKind::Tls, "STARTTLS 被拒: not now", 2},
        {opening("IMAP4rev1 STARTTLS") + std::vector<Step>{expect(), send("A0002 BAD what\r\n")},
         ProtocolErrorKind::Protocol, "BAD: what", 2},
    };
    AsyncRuntime rt(1, 1);
    // Taken by non-const reference because the steps are extended below. The added answer would
    // let a login under tag A0003 succeed if one were sent.
    for (auto& c : cases) {
        // Whatever the client sends after the refusal is recorded.
        c.steps.push_back(expect());
        c.steps.push_back(send("A0003 OK LOGIN completed\r\n"));
        FakeServer server(c.steps);
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            auto r = co_await connect_imap(s, server.port(), Security::Starttls);
            EXPECT_FALSE(r);
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().detail, c.error);
            // The plain connection is gone: no password can follow.
            EXPECT_FALSE(s.connected());
            auto login = co_await s.login("me", "secret");
            EXPECT_FALSE(login);
        }());
        // The failed login alone would not prove that nothing went out; the count of recorded
        // lines does.
        EXPECT_EQ(server.transcript().size(), c.sent);
    }
}

// A session opened for TLS that ends up on a plain stream refuses to send
// credentials over it.
TEST(ImapSessionFake, CredentialsNeverTravelInClearWhenTlsWasAskedFor) {
    // The script is ready to accept a login as A0002, so if the session did send one, login would
    // succeed and the test would fail.
    FakeServer server(opening() + std::vector<Step>{expect(), send("A0002 OK\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        auto caps = co_await connect_imap(s, server.port(), Security::Tls);
        EXPECT_TRUE(caps);
        // The connection itself is up and has answered CAPABILITY. What stops the login is the
        // check of the requested security against the actual stream, made before anything is
        // written; the token sign-in below must be stopped too.
        auto login = co_await s.login("me", "secret");
        EXPECT_FALSE(login);
        if (!login) {
            EXPECT_EQ(login.error().kind, ProtocolErrorKind::Tls);
            EXPECT_EQ(login.error().detail, "连接未加密，拒绝发送凭据");
        }
        auto token = co_await s.authenticate_xoauth2("me", "token");
        EXPECT_FALSE(token);
        s.disconnect();
    }());
    EXPECT_EQ(server.transcript(), (std::vector<std::string>{"A0001 CAPABILITY\r\n"}));
}

// Follows one session through selecting, renaming, deleting and closing. The session remembers
// which mailbox is selected and checks the name given with each request against it, since UIDs
// mean something only within one mailbox.
TEST(ImapSessionFake, SelectionState) {
    FakeServer server(
        opening() +
        std::vector<Step>{
            expect(),
            send("* 2 EXISTS\r\n* OK [UIDVALIDITY 5] x\r\nA0002 OK [READ-WRITE] done\r\n"),
            expect(), send("A0003 OK renamed\r\n"), expect(), send("A0004 NO [NONEXISTENT] no\r\n"),
            expect(), send("A0005 NO Permission denied\r\n"), expect(),
            send("A0006 NO [CLIENTBUG] nope\r\n"), expect(), send("A0007 OK\r\n"), expect(),
            send("A0008 NO no such mailbox\r\n"), expect(), send("A0009 OK\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        auto info = co_await s.select_mailbox("INBOX");
        // The count comes from the untagged EXISTS line and the UIDVALIDITY from the response code
        // of an untagged OK.
        EXPECT_TRUE(info && info->exists == 2 && info->uidvalidity == 5);
        EXPECT_TRUE(s.require_selected("INBOX"));
        // Names are compared exactly, even for INBOX, which IMAP itself treats without regard to
        // case.
        EXPECT_EQ(error_of(s.require_selected("inbox")).detail,
                  "当前 SELECT 的是 INBOX，需先 SELECT inbox");
        // Renaming the selected mailbox keeps the old name selected.
        EXPECT_TRUE(co_await s.rename_mailbox("INBOX", "Renamed"));
        EXPECT_EQ(s.selected(), "INBOX");
        // Turned down by the session itself. No tag is used either: RENAME was A0003 and the
        // DELETE below is A0004.
        auto gone = co_await s.fetch_headers("Renamed", 1, 2);
        CO_ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().detail, "当前 SELECT 的是 INBOX，需先 SELECT Renamed");
        EXPECT_TRUE(co_await s.delete_mailbox("Old")); // already gone counts as deleted
        // Only the NONEXISTENT code makes a refused DELETE a success, because the wanted state is
        // then already there. A NO for another reason stays an error.
        auto denied = co_await s.delete_mailbox("Keep");
        CO_ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().detail, "DELETE 被拒: Permission denied");
        // CLOSE for another mailbox sends nothing; a refused CLOSE still ends
        // the selection.
        EXPECT_EQ(error_of(co_await s.close_mailbox("Other")).detail,
                  "当前 SELECT 的是 INBOX，需先 SELECT Other");
        // The error is reported, and yet the session no longer counts the mailbox as selected, so
        // later requests can't rely on a selection the server may have given up.
        auto closed = co_await s.close_mailbox("INBOX");
        CO_ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().detail, "CLOSE 被拒: [CLIENTBUG] nope");
        EXPECT_FALSE(s.selected());
        EXPECT_TRUE(co_await s.select_mailbox("INBOX"));
        // A SELECT that fails also ends the selection made before it, as IMAP prescribes, so INBOX
        // is not selected any more afterwards.
        auto refused = co_await s.select_mailbox("Missing");
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().detail, "SELECT 失败: no such mailbox");
        EXPECT_FALSE(s.selected());
        // With nothing selected the text differs from the one for a wrong mailbox, as there is no
        // current name to give.
        EXPECT_EQ(error_of(co_await s.fetch_body_text("INBOX", 1)).detail, "未 SELECT 文件夹");
        // Names that would break the command line are refused unsent.
        EXPECT_FALSE(co_await s.create_mailbox("a\r\nA99 DELETE INBOX"));
        // Names outside ASCII are sent in modified UTF-7: the three characters become &XfJT0ZAB-.
        // The tag A0009 follows directly on the failed SELECT's A0008, so the two requests turned
        // down in between used none.
        EXPECT_TRUE(co_await s.create_mailbox("已发送"));
    }());
    auto sent = server.transcript();
    EXPECT_EQ(sent,
              (std::vector<std::string>{
                  "A0001 CAPABILITY\r\n", "A0002 SELECT \"INBOX\"\r\n",
                  "A0003 RENAME \"INBOX\" \"Renamed\"\r\n", "A0004 DELETE \"Old\"\r\n",
                  "A0005 DELETE \"Keep\"\r\n", "A0006 CLOSE\r\n", "A0007 SELECT \"INBOX\"\r\n",
                  "A0008 SELECT \"Missing\"\r\n", "A0009 CREATE \"&XfJT0ZAB-\"\r\n"}));
}

// A server may mix FETCH lines for other messages into an answer, so the body has to be picked by
// its UID and its section, not by position.
TEST(ImapSessionFake, BodyFetchIsMatchedByUid) {
    FakeServer server(
        opening() +
        std::vector<Step>{
            expect(), send("* OK [UIDVALIDITY 1]\r\nA0002 OK\r\n"), expect(),
            // An unsolicited FETCH of another message comes first.
            send("* 1 FETCH (UID 9 BODY[TEXT] {5}\r\nother)\r\n* 2 FETCH (UID 7 BODY[TEXT] "
                 "{4}\r\nmine)\r\nA0003 OK\r\n"),
            expect(), send("* 1 FETCH (UID 9 BODY[2] {5}\r\nother FLAGS (\\Seen))\r\nA0004 OK\r\n"),
            expect(), send("* 2 FETCH (UID 7 BODY[2] {3}\r\nhi!)\r\nA0005 OK\r\n"), expect(),
            send("A0006 NO gone\r\n"), expect(),
            send("* 1 FETCH (FLAGS (\\Seen) UID 7)\r\nA0007 OK\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        co_await s.select_mailbox("INBOX");
        // The answer holds UID 9 first and UID 7 second; taking the first item would return
        // "other" as the text of the wrong message.
        auto body = co_await s.fetch_body_text("INBOX", 7);
        EXPECT_TRUE(body);
        if (body) {
            EXPECT_EQ(text(*body), "mine");
        }
        // This answer completes with OK but contains just the part of UID 9. That is an error
        // naming the section that was asked for, not an empty body.
        auto part = co_await s.fetch_part("INBOX", 7, "2");
        CO_ASSERT_FALSE(part);
        EXPECT_EQ(part.error().detail, "响应未含 BODY[2]");
        part = co_await s.fetch_part("INBOX", 7, "2");
        EXPECT_TRUE(part && text(*part) == "hi!");
        // An empty section asks for BODY[TEXT], as the sixth recorded line shows. The NO becomes
        // an error with the server's text.
        auto refused = co_await s.fetch_part("INBOX", 7, "");
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().detail, "取附件部件失败: gone");
        // Here the UID matches but the item carries flags alone, so the body is still missing.
        auto missing = co_await s.fetch_body_text("INBOX", 7);
        CO_ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().detail, "响应未含 BODY[TEXT]");
    }());
    auto sent = server.transcript();
    ASSERT_EQ(sent.size(), 7u);
    // BODY.PEEK is used so that fetching does not set the \Seen flag on the message.
    EXPECT_EQ(sent[2], "A0003 UID FETCH 7 (BODY.PEEK[TEXT])\r\n");
    EXPECT_EQ(sent[3], "A0004 UID FETCH 7 (BODY.PEEK[2])\r\n");
    EXPECT_EQ(sent[5], "A0006 UID FETCH 7 (BODY.PEEK[TEXT])\r\n");
}

// Covers the requests that deal with several messages or return UIDs. Items that can't be used are
// left out, and what remains of the answer still counts.
TEST(ImapSessionFake, HeaderAndBodyRanges) {
    FakeServer server(
        opening() +
        std::vector<Step>{
            expect(), send("A0002 OK\r\n"), expect(),
            send("* 1 FETCH (UID 5 FLAGS (\\Seen) BODY[HEADER] {6}\r\nA: b\r\n)\r\n"
                 "* 2 FETCH\r\n* 3 EXPUNGE\r\n* 4 FETCH (FLAGS () INTERNALDATE \"1-Jan-2020 "
                 "00:00:00 +0000\" BODY[HEADER] {6}\r\nX: y\r\n)\r\nA0003 OK\r\n"),
            expect(),
            send("* 1 FETCH (UID 5 BODY[TEXT] {2}\r\nhi)\r\n* 2 FETCH (UID 6 FLAGS ())\r\n"
                 "* 3 FETCH (BODY[TEXT] {1}\r\nx)\r\nA0004 OK\r\n"),
            expect(),
            send("* 1 FETCH (UID 12 FLAGS (\\Deleted))\r\nA0005 NO [CANNOT] read-only\r\n"),
            expect(), send("A0006 OK [COPYUID 9 3 4] done\r\n"), expect(),
            send("A0007 OK done\r\n"), expect(),
            send("* SEARCH 3 x 5\r\n* SEARCH 8\r\nA0008 OK\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        co_await s.select_mailbox("INBOX");
        // The range goes out as given, 9:5; IMAP reads it as the same messages as 5:9. From the
        // answer the bare "* 2 FETCH" and the EXPUNGE are passed over, which leaves UID 5 alone.
        auto headers = co_await s.fetch_headers("INBOX", 9, 5);
        EXPECT_TRUE(headers);
        // An item without a UID, however complete, is not taken: its
        // sequence number would plant it under a UID of the server's choice.
        if (headers) {
            EXPECT_EQ(headers->size(), 1u);
            EXPECT_EQ(headers->at(0).uid, 5u);
        }
        const std::uint32_t asked[] = {5, 7};
        // The UIDs are joined with commas into one request. In the answer UID 6 has no body and
        // the last item has no UID, so neither is returned.
        auto bodies = co_await s.fetch_bodies("INBOX", asked);
        EXPECT_TRUE(bodies);
        if (bodies) {
            // UID 7 was asked for and not answered. That is no error: callers have to compare the
            // returned UIDs with those they requested.
            EXPECT_EQ(bodies->size(), 1u);
            EXPECT_EQ(bodies->at(0).first, 5u);
        }
        // The untagged line shows the flag as set, but the tagged NO decides, and the request
        // fails.
        auto stored = co_await s.store_flags("INBOX", "12", "+FLAGS.SILENT (\\Deleted)");
        CO_ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().detail, "STORE 被拒: [CANNOT] read-only");
        // The code COPYUID 9 3 4 gives the target mailbox's UIDVALIDITY, the source UID and the
        // new UID. The result keeps the first and the last, so 9 and 4.
        auto copied = co_await s.uid_copy("INBOX", 3, "A\"rchive");
        using UidPair = std::pair<std::uint32_t, std::uint32_t>;
        EXPECT_TRUE(copied && *copied == UidPair(9, 4));
        // A plain OK without COPYUID means the copy was made but its new UID is unknown: success
        // with an empty optional.
        auto plain = co_await s.uid_copy("INBOX", 3, "Trash");
        EXPECT_TRUE(plain && !*plain);
        // The numbers of both SEARCH lines are joined in order, and the "x" is skipped without
        // losing the 5 behind it.
        auto found = co_await s.uid_search("INBOX", "HEADER Message-ID \"<a@b>\"");
        EXPECT_EQ(found, (std::vector<std::uint32_t>{3, 5, 8}));
    }());
    auto sent = server.transcript();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(
        sent[2],
        "A0003 UID FETCH 9:5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY.PEEK[HEADER])\r\n");
    EXPECT_EQ(sent[3], "A0004 UID FETCH 5,7 (UID BODY.PEEK[TEXT])\r\n");
    EXPECT_EQ(sent[4], "A0005 UID STORE 12 +FLAGS.SILENT (\\Deleted)\r\n");
    EXPECT_EQ(sent[5], "A0006 UID COPY 3 \"A\\\"rchive\"\r\n");
}

// Body requests sent without waiting: each is answered by its own lines,
// whatever order the server answers them in, and another command, or a
// request dropped unread, does not take the answer of one in flight.
TEST(ImapSessionFake, BodyRequestsSentAhead) {
    FakeServer server(
        opening() +
        std::vector<Step>{
            expect(), send("A0002 OK\r\n"),
            // Both requests come before any answer; the second's item and
            // completion come first.
            expect(), expect(),
            send("* 1 FETCH (UID 9 BODY[TEXT]<3> {4}\r\nrest)\r\nA0004 OK\r\n"
                 "* 2 FETCH (UID 5 BODY[TEXT] {2}\r\nhi)\r\nA0003 OK\r\n"),
            // Dropped unread, then a command, sent once the answer was read.
            expect(), send("* 3 FETCH (UID 12 BODY[TEXT] {1}\r\nx)\r\nA0005 OK\r\n"), expect(),
            send("A0006 OK noop\r\n"),
            // A command while a request is in flight waits for its answer.
            expect(), send("* 1 FETCH (UID 20 BODY[TEXT] {3}\r\ntwo)\r\nA0007 OK\r\n"), expect(),
            send("* 2 FETCH (UID 21 BODY[TEXT] {3}\r\none)\r\nA0008 OK\r\n"),
            // One refused, the next answered.
            expect(), expect(),
            send("A0009 NO [SERVERBUG] oops\r\n* 1 FETCH (UID 31 BODY[TEXT] {1}\r\ny)\r\n"
                 "A0010 OK\r\n"),
            // The connection lost in the first answer fails both.
            expect(), expect(), send("* 1 FETCH (UID 40 BODY[TEXT] {10}\r\nabc"),
            close_connection()});
    AsyncRuntime rt(1, 1);
    using Bodies = std::vector<std::pair<std::uint32_t, std::string>>;
    // Turns a result into plain pairs that compare and print easily. A failed result gives an
    // empty list, which then differs from the expected one and fails the test.
    auto texts = [](const auto& got) {
        Bodies out;
        if (got)
            for (const auto& [uid, bytes] : *got)
                out.emplace_back(uid, text(bytes));
        return out;
    };
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        co_await s.select_mailbox("INBOX");
        const std::vector<std::uint32_t> five{5}, nine{9}, twelve{12}, twenty{20}, thirty{30},
            thirty_one{31}, forty{40}, forty_one{41};

        auto first = co_await s.send_bodies("INBOX", five);
        // Asks for at most 10 bytes from offset 3, sent as <3.10>. The server's item names just
        // the offset, <3>, and must still be recognised as the text of UID 9.
        auto second = co_await s.send_bodies("INBOX", nine, BodyRest{3, 10});
        CO_ASSERT_TRUE(first && second);
        // A0004 is completed before A0003, so while waiting for the first answer the session meets
        // the second and has to keep it for the call below. The request is moved in, because
        // reading its answer uses it up.
        auto got_first = co_await s.receive_bodies(std::move(*first));
        EXPECT_EQ(texts(got_first), (Bodies{{5, "hi"}}));
        auto got_second = co_await s.receive_bodies(std::move(*second));
        EXPECT_EQ(texts(got_second), (Bodies{{9, "rest"}}));

        {
            // The inner scope destroys the request before its answer was read. The server answers
            // it all the same, so those lines must be consumed before the next command's.
            auto dropped = co_await s.send_bodies("INBOX", twelve);
            EXPECT_TRUE(dropped);
        }
        auto noop = co_await s.run_command("NOOP");
        CO_ASSERT_TRUE(noop);
        EXPECT_EQ(noop->text, "noop");
        // Just the tagged line: the FETCH for the dropped request has not slipped into this
        // response.
        EXPECT_EQ(noop->lines.size(), 1u);

        auto waiting = co_await s.send_bodies("INBOX", twenty);
        CO_ASSERT_TRUE(waiting);
        // Its command, A0008, goes out after the answer to A0007 has been read and put aside; that
        // answer is then handed out by receive_bodies below.
        auto single = co_await s.fetch_body_text("INBOX", 21);
        EXPECT_TRUE(single && text(*single) == "one");
        auto got_waiting = co_await s.receive_bodies(std::move(*waiting));
        EXPECT_EQ(texts(got_waiting), (Bodies{{20, "two"}}));

        auto refused = co_await s.send_bodies("INBOX", thirty);
        auto after = co_await s.send_bodies("INBOX", thirty_one);
        CO_ASSERT_TRUE(refused && after);
        // The NO ends just the request it is tagged for. The FETCH line after it belongs to A0010
        // and is returned by the next call.
        auto got_refused = co_await s.receive_bodies(std::move(*refused));
        CO_ASSERT_FALSE(got_refused);
        EXPECT_EQ(got_refused.error().detail, "批量取正文失败: [SERVERBUG] oops");
        auto got_after = co_await s.receive_bodies(std::move(*after));
        EXPECT_EQ(texts(got_after), (Bodies{{31, "y"}}));

        auto cut = co_await s.send_bodies("INBOX", forty);
        auto behind = co_await s.send_bodies("INBOX", forty_one);
        CO_ASSERT_TRUE(cut && behind);
        auto got_cut = co_await s.receive_bodies(std::move(*cut));
        CO_ASSERT_FALSE(got_cut);
        EXPECT_EQ(got_cut.error().kind, ProtocolErrorKind::Io);
        // The stream broke off 3 bytes into a 10-byte literal of the first answer. The request
        // behind it can't be answered any more and must fail too, not wait.
        auto got_behind = co_await s.receive_bodies(std::move(*behind));
        CO_ASSERT_FALSE(got_behind);
        EXPECT_EQ(got_behind.error().detail, "连接关闭");
        EXPECT_FALSE(s.connected());
    }());
    auto sent = server.transcript();
    // Tags A0001 to A0012 in the order sent, so the line at index n carries tag n + 1.
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent[2], "A0003 UID FETCH 5 (UID BODY.PEEK[TEXT])\r\n");
    EXPECT_EQ(sent[3], "A0004 UID FETCH 9 (UID BODY.PEEK[TEXT]<3.10>)\r\n");
    EXPECT_EQ(sent[5], "A0006 NOOP\r\n");
    EXPECT_EQ(sent[7], "A0008 UID FETCH 21 (BODY.PEEK[TEXT])\r\n");
}

// What the server says for the user to read reaches the error of a command
// that fails: an untagged [ALERT] before a NO or BAD, and why it left before
// it closed the connection.
TEST(ImapSessionFake, ServerTextsReachTheError) {
    struct Case {
        const char* name;
        std::string answer;
        ProtocolErrorKind kind;
        std::string detail;
    };
    // The server's words are added to the detail in full-width brackets, with their response code
    // as it was written. The code is recognised in either case, as "[alert]" shows, and a BYE
    // gives the reason for a close that would otherwise say only that the connection ended.
    const Case cases[] = {
        {"alert before NO",
         "* NO [ALERT] Over the daily download limit\r\nA0003 NO Fetch failed\r\n",
         ProtocolErrorKind::Protocol,
         "取正文失败: Fetch failed（[ALERT] Over the daily download limit）"},
        {"alert before BAD", "* OK [alert] Read the notice\r\nA0003 BAD Try later\r\n",
         ProtocolErrorKind::Protocol, "BAD: Try later（[alert] Read the notice）"},
        {"BYE before the close", "* BYE [UNAVAILABLE] Shutting down\r\n", ProtocolErrorKind::Io,
         "连接关闭（服务器：[UNAVAILABLE] Shutting down）"},
    };
    AsyncRuntime rt(1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SELECT takes A0002, so the fetch is A0003, the tag the answers above carry. In the last
        // case there is no tagged line and the close is what ends the command.
        FakeServer server(opening() + std::vector<Step>{expect(), send("A0002 OK\r\n")} +
                          std::vector<Step>{expect(), send(c.answer), close_connection()});
        rt.block_on([&]() -> awaitable<void> {
            ImapSession s;
            co_await connect_imap(s, server.port());
            co_await s.select_mailbox("INBOX");
            auto r = co_await s.fetch_body_text("INBOX", 1);
            CO_ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().detail, c.detail);
        }());
    }
}

// A name the server listed in 8-bit bytes is asked for in modified UTF-7
// first, as a name the user typed, and as the server gave it when that is
// refused.
TEST(ImapSessionFake, NameListedIn8BitIsSelectedAsListed) {
    FakeServer server(opening() +
                      std::vector<Step>{expect(), send("A0002 NO [NONEXISTENT] Unknown\r\n"),
                                        expect(), send("* 2 EXISTS\r\nA0003 OK selected\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        // The two bytes encode U+00E9, which modified UTF-7 writes as &AOk-. The second attempt
        // sends the very bytes given here, unencoded.
        auto info = co_await s.select_mailbox("Caf\xC3\xA9");
        CO_ASSERT_TRUE(info);
        EXPECT_EQ(info->exists, 2u);
        // The session remembers the name the caller used, not the form that was accepted on the
        // wire, so later requests under the same name pass the selection check.
        EXPECT_EQ(s.selected(), std::optional<std::string>("Caf\xC3\xA9"));
    }());
    auto sent = server.transcript();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "A0002 SELECT \"Caf&AOk-\"\r\n");
    EXPECT_EQ(sent[2], "A0003 SELECT \"Caf\xC3\xA9\"\r\n");
}

// The server may be gone by the time LOGOUT is sent or answered. logout reports nothing in that
// case, and the session ends up neither connected nor selected, as after a normal one.
TEST(ImapSessionFake, LogoutAfterTheServerLeft) {
    FakeServer server(opening() + std::vector<Step>{close_connection()});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        co_await connect_imap(s, server.port());
        co_await s.logout();
        EXPECT_FALSE(s.connected());
        EXPECT_FALSE(s.selected());
    }());
}

// Connecting goes through several waits, and the error has to say which one ran out. Each block
// uses a peer that accepts and stays silent, stopping the session in a different stage.
TEST(ImapSessionFake, ConnectTimeOutsNameTheirStage) {
    AsyncRuntime rt(1, 1);
    // A proxy that accepts and never answers: the tunnel's time-out, marked
    // as IMAP's.
    {
        FakeServer proxy({hold()});
        rt.block_on([&]() -> awaitable<void> {
            ImapConfig config;
            config.host = "imap.example.org";
            config.port = 993;
            // This limit covers setting up the tunnel through the proxy; the two blocks below
            // shorten the line limit instead.
            config.connect_timeout = 300ms;
            config.proxy = ProxyEndpoint{ProxyKind::Http, "127.0.0.1", proxy.port(), {}, {}};
            ImapSession s(config);
            auto r = co_await s.connect();
            EXPECT_FALSE(r);
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
            // Names the kind and address of the proxy and the target behind it, so that the reader
            // can tell the proxy's failure from the mail server's.
            EXPECT_EQ(r.error().detail,
                      "IMAP 代理连接超时（HTTP 127.0.0.1:" + std::to_string(proxy.port()) +
                          " → imap.example.org:993）");
        }());
    }
    // A server that accepts and never greets.
    {
        FakeServer server({hold()});
        rt.block_on([&]() -> awaitable<void> {
            ImapConfig config;
            config.host = "127.0.0.1";
            config.port = server.port();
            config.security = Security::None;
            ImapSession s(config);
            // Without TLS the greeting is the first thing read after connecting, and the line
            // limit bounds that wait.
            s.set_line_timeout(300ms);
            auto r = co_await s.connect();
            EXPECT_FALSE(r);
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
            EXPECT_TRUE(r.error().detail.starts_with("读问候超时")) << r.error().detail;
            EXPECT_FALSE(s.connected());
        }());
    }
    // A TLS server that accepts and never answers the handshake.
    {
        FakeServer server({hold()});
        rt.block_on([&]() -> awaitable<void> {
            ImapConfig config;
            config.host = "127.0.0.1";
            config.port = server.port();
            config.security = Security::Tls;
            ImapSession s(config);
            // The same limit also bounds the handshake. It comes before the greeting here, so the
            // text names TLS and not the greeting.
            s.set_line_timeout(300ms);
            auto r = co_await s.connect();
            EXPECT_FALSE(r);
            if (r)
                co_return;
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Timeout);
            EXPECT_TRUE(r.error().detail.starts_with("TLS 握手超时")) << r.error().detail;
        }());
    }
}
