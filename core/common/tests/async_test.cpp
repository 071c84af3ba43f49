#include "common/async_gate.hpp"
#include "common/async_runtime.hpp"
#include "common/channel.hpp"
#include "common/deadline.hpp"
#include "common/deadline_watch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A task on a thread of its own may block that thread, as a synchronisation
// does waiting for the database lock: the runtime's one worker goes on with
// its other tasks meanwhile, every step of the task stays on that thread, and
// the caller resumes on the worker with the outcome.
TEST(AsyncRuntime, ATaskOnItsOwnThreadMayBlockItWithoutHoldingUpTheWorker) {
    AsyncRuntime rt(1, 1);
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    struct Seen {
        std::thread::id worker, task, task_after_wait, resumed;
        int value = 0;
    };
    auto task = [&](Seen& seen) -> awaitable<int> {
        seen.task = std::this_thread::get_id();
        unblocked.wait();
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        seen.task_after_wait = std::this_thread::get_id();
        co_return 7;
    };
    auto caller = [&]() -> awaitable<Seen> {
        Seen seen;
        seen.worker = std::this_thread::get_id();
        seen.value = co_await rt.run_on_own_thread(task(seen));
        seen.resumed = std::this_thread::get_id();
        co_return seen;
    };
    auto other = [&]() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); };

    auto running = rt.spawn(caller());
    auto quick = rt.spawn(other());
    ASSERT_EQ(quick.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout);
    unblock.set_value();
    Seen seen = running.get();
    EXPECT_EQ(seen.value, 7);
    EXPECT_EQ(quick.get(), seen.worker);
    EXPECT_NE(seen.task, seen.worker);
    EXPECT_EQ(seen.task_after_wait, seen.task);
    EXPECT_EQ(seen.resumed, seen.worker);
}

TEST(AsyncRuntime, ExceptionFromATaskOnItsOwnThreadReachesTheCaller) {
    AsyncRuntime rt(1, 1);
    auto failing = []() -> awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    };
    auto r = rt.block_on([&]() -> awaitable<std::string> {
        try {
            co_await rt.run_on_own_thread(failing());
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(r, "boom");
}

// What the task leaves behind on its thread (the second connection of a
// synchronisation may still be logging in) runs to its end there after the
// task has answered.
TEST(AsyncRuntime, WhatATaskLeavesOnItsOwnThreadStillFinishes) {
    AsyncRuntime rt(1, 1);
    auto later = std::make_shared<Channel<int>>();
    std::promise<std::thread::id> finished;
    auto left = [&]() -> awaitable<void> {
        (void)co_await later->receive();
        finished.set_value(std::this_thread::get_id());
    };
    auto task = [&]() -> awaitable<std::thread::id> {
        asio::co_spawn(co_await asio::this_coro::executor, left(), asio::detached);
        co_return std::this_thread::get_id();
    };
    auto task_thread = rt.block_on(
        [&]() -> awaitable<std::thread::id> { co_return co_await rt.run_on_own_thread(task()); }());
    later->send(1);
    auto done = finished.get_future();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(done.get(), task_thread);
}

// A runtime that ends while a task waits on its own thread ends that thread
// too and drops the task and its caller, everything they hold with them.
TEST(AsyncRuntime, EndingTheRuntimeEndsATaskOnItsOwnThread) {
    auto rt = std::make_unique<AsyncRuntime>(1, 1);
    auto held = std::make_shared<int>(1);
    std::promise<void> started;
    auto task = [&](std::shared_ptr<int> keep) -> awaitable<int> {
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        started.set_value();
        co_await never.async_wait(asio::use_awaitable);
        co_return *keep;
    };
    auto caller = [&](std::shared_ptr<int> keep) -> awaitable<int> {
        co_return co_await rt->run_on_own_thread(task(keep)) + *keep;
    };
    auto running = rt->spawn(caller(held));
    started.get_future().wait();
    rt.reset();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_THROW(running.get(), std::future_error);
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

// One watch for a task's waits in a row, each with its own deadline: a wait
// of `takes` that must end within `limit` of its start.
TEST(DeadlineWatch, EachWaitEndsByItsOwnDeadline) {
    struct Wait {
        std::chrono::milliseconds takes;
        std::chrono::milliseconds limit;
        bool in_time;
    };
    struct Case {
        const char* name;
        std::vector<Wait> waits;
    };
    const Case cases[] = {
        // The timer set for the first wait fires during a later one that
        // still has time left.
        {"waits in time outlast the first one's deadline",
         {{100ms, 300ms, true},
          {100ms, 300ms, true},
          {100ms, 300ms, true},
          {100ms, 300ms, true},
          {100ms, 300ms, true},
          {100ms, 300ms, true}}},
        {"a slow wait after quick ones",
         {{5ms, 300ms, true}, {5ms, 300ms, true}, {2s, 300ms, false}}},
        // The timer, set an hour ahead, must move.
        {"a shorter limit after a long one", {{0ms, 1h, true}, {2s, 50ms, false}}},
        {"a wait after a time-out starts afresh", {{2s, 50ms, false}, {5ms, 1s, true}}},
    };
    for (const Case& c : cases) {
        AsyncRuntime rt(1, 1);
        std::vector<bool> in_time;
        int timeouts = 0;
        const auto started = std::chrono::steady_clock::now();
        rt.block_on([&]() -> awaitable<void> {
            DeadlineWatch watch;
            asio::steady_timer work(co_await asio::this_coro::executor);
            // Stands for a read: ends by itself, or early when cancelled.
            auto op = [&](std::chrono::milliseconds takes) -> awaitable<bool> {
                work.expires_after(takes);
                auto [ec] = co_await work.async_wait(nothrow);
                co_return !ec;
            };
            for (const Wait& w : c.waits) {
                auto r = co_await watch.run(op(w.takes), deadline_after(w.limit), [&] {
                    ++timeouts;
                    work.cancel();
                });
                in_time.push_back(r.has_value() && *r);
            }
        }());
        std::vector<bool> expected;
        for (const Wait& w : c.waits)
            expected.push_back(w.in_time);
        EXPECT_EQ(in_time, expected) << c.name;
        EXPECT_EQ(timeouts, std::count(expected.begin(), expected.end(), false)) << c.name;
        // Nothing here comes near the hour the first setting of the timer
        // asked for, nor the slow waits' two seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms) << c.name;
    }
}

// A watch whose wait has ended keeps no work in the event loop once it is
// gone, though its timer was set an hour ahead.
TEST(DeadlineWatch, AGoneWatchLeavesTheEventLoop) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            DeadlineWatch watch;
            auto op = []() -> awaitable<int> { co_return 1; };
            auto r = co_await watch.run(op(), deadline_after(1h), [] {});
            finished = r.has_value();
        },
        asio::detached);
    io.run_for(20s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(io.stopped());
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
