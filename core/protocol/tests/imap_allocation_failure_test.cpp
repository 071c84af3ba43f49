// The IMAP session when the machine runs out of memory in the middle of a
// response. This program replaces the global allocation functions so that a
// test can make large allocations fail; it holds this one test only.

#include "protocol/imap_session.hpp"

#include "common/async_runtime.hpp"
#include "fake_connect.hpp"
#include "fake_server.hpp"
#include "replaced_allocation.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations above this many bytes fail while it is not 0.
std::atomic<std::size_t> fail_above{0};

} // namespace

void* test_allocate(std::size_t n) {
    std::size_t limit = fail_above.load(std::memory_order_relaxed);
    if (limit != 0 && n > limit)
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

void test_release(void* p) noexcept {
    std::free(p);
}

using namespace orvan;
using namespace orvan::protocol;
using namespace orvan::testing;
using asio::awaitable;

TEST(ImapAllocationFailure, EndsTheCommandWithAnError) {
    std::string literal(1024 * 1024, 'x');
    FakeServer server({send("* OK ready\r\n"), expect(),
                       send("* CAPABILITY IMAP4rev1\r\nA0001 OK\r\n"), expect(),
                       send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(literal.size()) + "}\r\n" +
                            literal + ")\r\nA0002 OK\r\n")});
    AsyncRuntime rt(1, 1);
    rt.block_on([&]() -> awaitable<void> {
        ImapSession s;
        auto caps = co_await connect_imap(s, server.port());
        EXPECT_TRUE(caps);
        // The line holding the literal grows past this while it is read.
        fail_above = 256 * 1024;
        auto r = co_await s.run_command("UID FETCH 1 (BODY.PEEK[])");
        fail_above = 0;
        EXPECT_FALSE(r);
        if (r)
            co_return;
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
        EXPECT_EQ(r.error().detail, "内存不足，无法容纳响应");
        EXPECT_FALSE(s.connected());
    }());
}
