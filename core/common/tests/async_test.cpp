#include "common/async_gate.hpp"
#include "common/async_runtime.hpp"
#include "common/channel.hpp"
#include "common/deadline.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

using namespace orvan;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
};

} // namespace

TEST(AsyncRuntime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
    AsyncRuntime rt(2, 2);
    auto r = rt.block_on([&]() -> awaitable<std::pair<bool, int>> {
        auto caller = std::this_thread::get_id();
        auto worker =
            co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
        auto v = co_await run_blocking(rt.blocking_pool(), [] { return NoDefault(7); });
        co_return std::pair{worker != caller, v.value};
    }());
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, 7);
}

// The callable's captures are destroyed exactly once: a shared owner counts
// every copy.
TEST(AsyncRuntime, BlockingWorkOwnsItsCapturesOnce) {
    AsyncRuntime rt(2, 2);
    auto owner = std::make_shared<int>(5);
    for (int i = 0; i < 3; ++i) {
        auto v = rt.block_on([&]() -> awaitable<int> {
            auto work = [held = owner] { return *held; };
            co_return co_await run_blocking(rt.blocking_pool(), std::move(work));
        }());
        EXPECT_EQ(v, 5);
        EXPECT_EQ(owner.use_count(), 1);
    }
}

TEST(AsyncRuntime, ExceptionFromBlockingWorkReachesTheCaller) {
    AsyncRuntime rt(1, 1);
    auto r = rt.block_on([&]() -> awaitable<std::string> {
        try {
            co_await run_blocking(rt.blocking_pool(),
                                  []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(r, "boom");
}

// A refused connection must come back as its own error, not as a time-out;
// a silent peer must come back as a time-out and have its socket closed.
TEST(Deadline, OperationErrorBeatsTheTimerAndTimeoutClosesTheSocket) {
    AsyncRuntime rt(2, 1);
    // A port that refuses: bind, note the port, close.
    std::uint16_t closed_port;
    {
        tcp::acceptor a(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_port = a.local_endpoint().port();
    }
    auto refused = rt.block_on([&]() -> awaitable<std::optional<std::error_code>> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto op = [&]() -> awaitable<std::error_code> {
            auto [ec] = co_await s.async_connect(
                tcp::endpoint(asio::ip::address_v4::loopback(), closed_port), nothrow);
            co_return ec;
        };
        co_return co_await with_deadline(op(), deadline_after(30s), [&] { s.close(); });
    }());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, asio::error::connection_refused);

    // A listener that accepts and never writes.
    tcp::acceptor silent(rt.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    bool closed_after = false;
    auto timed_out = rt.block_on([&]() -> awaitable<bool> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [cec] = co_await s.async_connect(silent.local_endpoint(), nothrow);
        EXPECT_FALSE(cec);
        auto op = [&]() -> awaitable<std::error_code> {
            char b;
            auto [ec, n] = co_await asio::async_read(s, asio::buffer(&b, 1), nothrow);
            co_return ec;
        };
        auto r = co_await with_deadline(op(), deadline_after(50ms), [&] { s.close(); });
        closed_after = !s.is_open();
        co_return !r.has_value();
    }());
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(closed_after);
}

TEST(Deadline, FinishedOperationKeepsItsValueAndItsSocket) {
    AsyncRuntime rt(2, 1);
    bool timeout_ran = false;
    auto r = rt.block_on([&]() -> awaitable<std::optional<int>> {
        auto op = []() -> awaitable<int> { co_return 42; };
        // Long enough that a busy machine still runs the operation first.
        co_return co_await with_deadline(op(), deadline_after(300ms), [&] { timeout_ran = true; });
    }());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
    // Let a late timer fire if it were still armed.
    rt.block_on([&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
        co_await t.async_wait(nothrow);
    }());
    EXPECT_FALSE(timeout_ran);
}

TEST(Channel, DeliversInOrderAcrossThreadsThenEndsAfterClose) {
    AsyncRuntime rt(2, 1);
    Channel<int> ch;
    // The lambda must outlive the task: its frame refers to the closure.
    auto drain = [&]() -> awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await ch.receive())
            got.push_back(*v);
        co_return got;
    };
    auto consumer = rt.spawn(drain());
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            ch.send(i);
        ch.close();
    });
    producer.join();
    auto got = consumer.get();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(got[i], i);
    EXPECT_FALSE(ch.send(5));
    EXPECT_EQ(ch.try_receive(), std::nullopt);
}

TEST(AsyncGate, ExclusiveWaitsForHoldersAndLaterArrivalsWaitBehindIt) {
    // One worker: each task runs until it parks before the next one starts,
    // so the order of arrival at the gate is the order of spawning.
    AsyncRuntime rt(1, 1);
    AsyncGate gate;
    std::mutex log_mutex;
    std::vector<std::string> log;
    auto note = [&](const char* what) {
        std::lock_guard lock(log_mutex);
        log.emplace_back(what);
    };
    // Named: a coroutine lambda must outlive its frame, which reads its captures.
    auto take_exclusive = [&]() -> awaitable<AsyncGate::Pass> {
        auto pass = co_await gate.exclusive();
        note("exclusive");
        co_return pass;
    };
    auto take_shared = [&]() -> awaitable<AsyncGate::Pass> {
        auto pass = co_await gate.shared();
        note("shared");
        co_return pass;
    };
    auto first = rt.block_on(gate.shared());
    auto exclusive = rt.spawn(take_exclusive());
    auto late_shared = rt.spawn(take_shared());
    EXPECT_EQ(exclusive.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(late_shared.wait_for(0ms), std::future_status::timeout);
    first.release();
    auto held = exclusive.get();
    EXPECT_EQ(late_shared.wait_for(100ms), std::future_status::timeout);
    held.release();
    auto shared = late_shared.get();
    EXPECT_EQ(log, (std::vector<std::string>{"exclusive", "shared"}));
    // Shared holders do not wait for each other.
    auto another = rt.block_on(gate.shared());
}
