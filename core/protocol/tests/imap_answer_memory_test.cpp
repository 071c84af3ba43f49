// What reading and parsing an answer costs in memory, measured: this program
// replaces the global allocation functions with ones that count the bytes
// held, and each case checks the most held while the session took one answer
// from a scripted server against the size of that answer on the wire.

#include "protocol/imap_session.hpp"

#include "common/async_runtime.hpp"
#include "fake_connect.hpp"
#include "fake_server.hpp"
#include "replaced_allocation.hpp"
#include "tests/support/result_checks.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> most_held{0};

// Each block carries its size in front of it, so that a release knows what
// it gives back; 16 bytes keep the block aligned as malloc's are.
constexpr std::size_t kHeader = 16;

} // namespace

void* test_allocate(std::size_t n) {
    auto* block = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!block)
        throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = n;
    std::size_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t most = most_held.load(std::memory_order_relaxed);
    while (now > most && !most_held.compare_exchange_weak(most, now, std::memory_order_relaxed))
        ;
    return block + kHeader;
}

void test_release(void* p) noexcept {
    if (!p)
        return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    held.fetch_sub(*reinterpret_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

using namespace orvan;
using namespace orvan::protocol;
using namespace orvan::testing;
using asio::awaitable;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// What a case asks of the session; answers whether that succeeded, or the
// error.
using Call = std::function<awaitable<std::optional<ProtocolError>>(ImapSession&)>;

struct Case {
    const char* name;
    // The command's answer, without its tagged completion: `unit` sent
    // `count` times between `head` and `tail`.
    std::string head;
    std::string unit;
    std::size_t count = 0;
    std::string tail;
    Call call;
    // Refused with a protocol error, or taken.
    bool refused = false;
};

template <class T> std::optional<ProtocolError> outcome(const std::expected<T, ProtocolError>& r) {
    if (r)
        return std::nullopt;
    return r.error();
}

Call fetch_messages() {
    return [](ImapSession& s) -> awaitable<std::optional<ProtocolError>> {
        co_return outcome(co_await s.fetch_messages("INBOX", 1, 500, 64 * 1024));
    };
}
Call fetch_body_text() {
    return [](ImapSession& s) -> awaitable<std::optional<ProtocolError>> {
        co_return outcome(co_await s.fetch_body_text("INBOX", 1));
    };
}
Call fetch_bodies() {
    return [](ImapSession& s) -> awaitable<std::optional<ProtocolError>> {
        const std::uint32_t asked[] = {1, 2, 3};
        co_return outcome(co_await s.fetch_bodies("INBOX", asked));
    };
}
Call uid_search() {
    return [](ImapSession& s) -> awaitable<std::optional<ProtocolError>> {
        co_return outcome(co_await s.uid_search("INBOX", "ALL"));
    };
}
Call list_mailboxes() {
    return [](ImapSession& s) -> awaitable<std::optional<ProtocolError>> {
        co_return outcome(co_await s.list_mailboxes());
    };
}
Call noop() {
    return [](ImapSession& s) -> awaitable<std::optional<ProtocolError>> {
        co_return outcome(co_await s.run_command("NOOP"));
    };
}

struct Measured {
    std::size_t wire = 0;
    std::size_t most = 0;
    std::optional<ProtocolError> error;
};

Measured measure(const Case& c) {
    const std::string tagged = "A0003 OK done\r\n";
    FakeServer server({time_limit(240), send("* OK ready\r\n"), expect(),
                       send("* CAPABILITY IMAP4rev1\r\nA0001 OK\r\n"), expect(),
                       send("* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nA0002 OK selected\r\n"),
                       expect(), send(c.head), send_repeat(c.unit, c.count),
                       send(c.tail + tagged)});
    AsyncRuntime rt(1, 1);
    Measured m;
    m.wire = c.head.size() + c.unit.size() * c.count + c.tail.size() + tagged.size();
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        auto caps = co_await connect_imap(s, server.port());
        CO_ASSERT_TRUE(caps);
        auto selected = co_await s.select_mailbox("INBOX");
        CO_ASSERT_TRUE(selected);
        const std::size_t before = held.load();
        most_held = before;
        m.error = co_await c.call(s);
        m.most = most_held.load() - before;
    }());
    return m;
}

} // namespace

// Whatever a server answers, the session holds at most four times the bytes
// it received and a fixed allowance for small answers; an answer that would
// take more is refused with a protocol error, and the connection with it.
TEST(ImapAnswerMemory, AtMostFourTimesTheWire) {
    const std::size_t big = 15 * MiB;
    // Lines the session reads one by one all the way take longer: fewer.
    const std::size_t small = 4 * MiB;
    const Case cases[] = {
        // Hostile: parsing would make much of little.
        {"one-byte flags in one line", "* 1 FETCH (UID 1 FLAGS (", "a ", big / 2, "))\r\n",
         fetch_messages(), true},
        {"one-byte flags each in a literal", "* 1 FETCH (UID 1 FLAGS (", "{1}\r\na ", big / 7,
         "))\r\n", fetch_messages(), true},
        {"tiny lines", "", "*\r\n", big / 3, "", noop(), true},
        {"tiny FETCH items for one UID", "", "* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n", small / 33, "",
         fetch_messages(), false},
        {"tiny FETCH items for UIDs not asked for", "", "* 1 FETCH (UID 900 FLAGS (\\Seen))\r\n",
         small / 35, "", fetch_messages(), false},
        {"nested empty lists in an item nobody reads", "* 1 FETCH (UID 1 X-ODD (", "() ", big / 3,
         "))\r\n", fetch_messages(), false},
        {"one-letter addresses", "* 1 FETCH (UID 1 ENVELOPE (NIL NIL (", "(\"n\" NIL \"m\" \"h\") ",
         big / 19, ") NIL NIL NIL NIL NIL NIL NIL))\r\n", fetch_messages(), true},
        {"one-letter folders", "", "* LIST () \"/\" a\r\n", big / 17, "", list_mailboxes(), true},
        // Large answers a real server gives.
        {"one large body", "* 1 FETCH (UID 1 BODY[TEXT] {" + std::to_string(64 * MiB) + "}\r\n",
         "0123456789abcdef", 4 * MiB, ")\r\n", fetch_body_text(), false},
        {"a million UIDs found", "* SEARCH", " 1234567", 1024 * 1024, "\r\n", uid_search(), false},
        {"addresses of a long list", "* 1 FETCH (UID 1 ENVELOPE (NIL NIL (",
         "(\"Some Person\" NIL \"some.person\" \"example.com\") ", 40000,
         ") NIL NIL NIL NIL NIL NIL NIL))\r\n", fetch_messages(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Measured m = measure(c);
        std::cout << c.name << ": " << m.wire << " bytes on the wire, at most " << m.most
                  << " held (" << (m.error ? m.error->text() : "taken") << ")\n";
        EXPECT_LE(m.most, 4 * m.wire + ImapSession::kAnswerAllowance);
        if (c.refused) {
            ASSERT_TRUE(m.error);
            EXPECT_EQ(m.error->kind, ProtocolErrorKind::Protocol);
        } else {
            EXPECT_FALSE(m.error) << m.error->text();
        }
    }
}

// A body is held once while it is read: its line gets the literal's room when
// the literal is announced (within the allowance), and the body takes the
// line's block instead of a copy. Grown by half again and copied out, a body
// was held about twice over, the line and its copy at once.
TEST(ImapAnswerMemory, ABodyIsHeldOnce) {
    const std::size_t body = 2 * MiB;
    const std::string unit = "0123456789abcdef";
    auto whole_line = [&](int uid) {
        return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[TEXT] {" +
               std::to_string(body) + "}\r\n" + std::string(body, 'x') + ")\r\n";
    };
    struct Held {
        Case c;
        std::size_t bodies;
    };
    const Held cases[] = {
        {{"one body", "* 1 FETCH (UID 1 BODY[TEXT] {" + std::to_string(3 * body) + "}\r\n", unit,
          3 * body / unit.size(), ")\r\n", fetch_body_text()},
         3 * body},
        {{"bodies of a slice",
          whole_line(1) + whole_line(2) + "* 3 FETCH (UID 3 BODY[TEXT] {" + std::to_string(body) +
              "}\r\n",
          unit, body / unit.size(), ")\r\n", fetch_bodies()},
         3 * body},
    };
    for (const Held& h : cases) {
        SCOPED_TRACE(h.c.name);
        Measured m = measure(h.c);
        ASSERT_FALSE(m.error) << m.error->text();
        std::cout << h.c.name << ": " << h.bodies << " bytes of bodies, at most " << m.most
                  << " held\n";
        EXPECT_LE(m.most, h.bodies + h.bodies / 16 + 256 * 1024);
    }
}
