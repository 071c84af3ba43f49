/*
 * Checks how work is handed from any thread to the main thread: tasks that are queued, calls that
 * wait for an answer, and calls that run at once when already there. No framework runs here; the
 * test thread plays the main thread, and queued work runs only when it turns the default context.
 * That lets each test decide when tasks may run, and close the queue while some are still waiting.
 */
#include "framework/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvan::framework {
namespace {

// Turns the default main context until done() holds.
template <class F> bool iterate_until(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
        g_main_context_iteration(nullptr, FALSE);
    // Asked once more, so that a condition met during the last turn before the deadline still
    // counts.
    return done();
}

TEST(MainThread, TasksOfEachThreadRunInTheirOrderOnTheMainThread) {
    MainThread main;
    constexpr int kThreads = 4;
    constexpr int kTasks = 2000;
    // The outer vector is sized before the threads start, and its lists are filled only by tasks
    // on the main thread, so no lock is needed.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> wrong_thread{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i)
                main.post([&, t, i] {
                    if (!main.is_current())
                        ++wrong_thread;
                    seen[t].push_back(i);
                });
        });
    // Nothing turns the loop until the joins are over, so all 4 × 2000 = 8000 tasks are queued
    // before the first one runs. Order is then checked per thread, as the threads may interleave
    // freely.
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(iterate_until([&] {
        for (const auto& list : seen)
            if (list.size() != kTasks)
                return false;
        return true;
    }));
    EXPECT_EQ(wrong_thread, 0);
    for (const auto& list : seen)
        for (int i = 0; i < kTasks; ++i)
            ASSERT_EQ(list[i], i);
}

TEST(MainThread, CallWaitsForTheMainThreadOrRunsInline) {
    MainThread main;
    EXPECT_EQ(main.call([] { return 7; }), 7); // inline on the main thread
    std::optional<int> answer;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answer = main.call([&] { return main.is_current() ? 42 : -1; });
        done = true;
    });
    // The loop has to turn before the join: the worker sits in call() until the main thread runs
    // its function, so joining first would block both.
    ASSERT_TRUE(iterate_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(answer, 42);
}

TEST(MainThread, RunOrPostRunsAtOnceOnlyOnTheMainThread) {
    MainThread main;
    std::vector<std::string> order;
    main.post([&] { order.push_back("posted"); });
    main.run_or_post([&] { order.push_back("main"); });
    // On the main thread it did not wait for the loop, nor for what was
    // queued before it.
    EXPECT_EQ(order, std::vector<std::string>{"main"});
    std::atomic<bool> worker_ran_it{false};
    std::atomic<bool> on_main{false};
    std::thread worker([&] {
        main.run_or_post([&] {
            on_main = main.is_current();
            order.push_back("worker");
        });
        // The worker can read order because the main thread is held in join. It contains only
        // "main" by then, so a size above 1 would mean that the task ran inline.
        worker_ran_it = order.size() > 1;
    });
    worker.join();
    EXPECT_FALSE(worker_ran_it); // queued, not run on the worker
    ASSERT_TRUE(iterate_until([&] { return order.size() == 3; }));
    EXPECT_TRUE(on_main);
    EXPECT_EQ(order, (std::vector<std::string>{"main", "posted", "worker"}));

    main.close();
    bool ran = false;
    main.run_or_post([&] { ran = true; });
    std::thread late([&] { main.run_or_post([&] { ran = true; }); });
    late.join();
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(ran); // dropped after close, from either thread
}

TEST(MainThread, AfterCloseWaitersAreReleasedAndTasksDropped) {
    MainThread main;
    bool ran = false;
    main.post([&] { ran = true; });
    // Starts with a value, so that finding it empty at the end proves call() returned nothing.
    std::optional<int> answer = 1;
    std::atomic<bool> started{false};
    std::thread worker([&] {
        started = true;
        answer = main.call([] { return 5; });
    });
    // started is set just before call(), so close() may arrive before the worker waits or while it
    // does; the answer must be empty either way. No loop turn happens before close(), so the task
    // posted first is still queued then.
    while (!started)
        std::this_thread::yield();
    main.close();
    worker.join(); // would hang if the waiter were not released
    EXPECT_FALSE(answer.has_value());
    main.post([&] { ran = true; });
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace orvan::framework
