#pragma once

// Hands work to the GTK main thread from any thread. Tasks run in the order
// they were posted, in small batches at idle priority, so that input and
// drawing go first and a flood of posts cannot freeze the windows.

#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace orvan::framework {

class MainThread {
public:
    // The constructing thread is the main thread.
    MainThread();
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    bool is_current() const { return std::this_thread::get_id() == main_id_; }

    // Queues the task; it never runs inline, not even on the main thread.
    // After close() it is dropped (destroyed unrun).
    void post(std::function<void()> task);

    // Runs the task at once when called on the main thread, else queues it
    // as post() does; after close() it is dropped either way. For what the
    // main thread hands on and need not wait for a turn of the loop: an
    // answer or an event made there reaches its page without waiting
    // behind everything else the loop has to do. It may run before tasks
    // queued earlier from other threads.
    void run_or_post(std::function<void()> task);

    // Runs fn on the main thread and waits for it: inline when called there.
    // Yields what fn returned (true for a void fn), or nothing when the loop
    // has ended and fn never ran. The main thread must never wait for the
    // thread that calls this, or both wait for ever.
    template <class F> auto call(F&& fn);

    // After the event loop: drops every queued task and every later post,
    // which releases the threads waiting in call().
    void close();
    // Any thread: whether close() has run.
    bool is_closed();

private:
    static gboolean drain(gpointer self);

    std::thread::id main_id_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    guint source_ = 0;
    bool closed_ = false;
};

template <class F> auto MainThread::call(F&& fn) {
    using R = std::invoke_result_t<F&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto run = [&fn]() -> Out {
        if constexpr (std::is_void_v<R>) {
            fn();
            return true;
        } else {
            return Out(fn());
        }
    };
    if (is_current())
        return run();
    auto promise = std::make_shared<std::promise<Out>>();
    auto future = promise->get_future();
    // Only the task holds the promise: dropped unrun, it breaks the promise,
    // which ends the wait.
    post([promise = std::move(promise), &run] {
        try {
            promise->set_value(run());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return Out{};
    }
}

} // namespace orvan::framework
