#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvan {

// The program's async runtime: one io_context run by a few worker threads for
// network work, and a separate thread pool for blocking work (database,
// key derivation, file I/O) so that it never stalls the network workers.
class AsyncRuntime {
public:
    // Zero means "pick from the number of cores".
    explicit AsyncRuntime(unsigned workers = 0, unsigned blocking_threads = 0);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a task on its own strand: its completion handlers never run on
    // two workers at once, so a deadline timer and the operation it guards
    // cannot race on the same socket.
    template <class T> std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    }

    // Runs a task and waits for it from a thread outside the runtime (tests,
    // the desktop shell's synchronous edges). Never call it from a worker.
    template <class T> T block_on(asio::awaitable<T> task) { return spawn(std::move(task)).get(); }

    // Ends the runtime in two steps, for owners that must order its end
    // against another runtime's: a task here may hold an executor of the
    // other one and the other way round, so both are stopped first, then
    // both drop their queues while both still stand, and only then does
    // either go.
    //
    // stop(): the workers and the blocking pool finish the handler they are
    // running and their threads are joined; queued work stays queued.
    void stop();
    // Destroys every queued handler and every pending operation (timers,
    // sockets, strands) while the runtime still stands. Only after stop();
    // may be called again for work queued since.
    void drop_pending();
    // Both, in that order; what the destructor does.
    void shutdown();

private:
    // io_context and thread_pool keep the destruction of their queued work
    // (execution_context::shutdown) to their destructors; these expose it.
    class Io : public asio::io_context {
    public:
        void drop_pending() { shutdown(); }
    };
    class Pool : public asio::thread_pool {
    public:
        explicit Pool(std::size_t threads) : asio::thread_pool(threads) {}
        void drop_pending() { shutdown(); }
    };

    Io io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Pool blocking_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
};

namespace detail {
// Takes the callable by pointer: g++ 12 destroys a coroutine lambda's
// init-captured callable twice, so the callable stays in the caller's frame.
template <class F> asio::awaitable<void> call_blocking_void(F* fn) {
    (*fn)();
    co_return;
}
template <class F> asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_blocking(F* fn) {
    // Wrapped in an optional so that results without a default constructor
    // can travel through co_spawn's completion.
    co_return std::optional<std::invoke_result_t<F&>>((*fn)());
}
} // namespace detail

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own
// executor with the result. An exception from `fn` is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await asio::co_spawn(pool.get_executor(), detail::call_blocking_void(&fn),
                                asio::use_awaitable);
    } else {
        auto result = co_await asio::co_spawn(pool.get_executor(), detail::call_blocking(&fn),
                                              asio::use_awaitable);
        co_return std::move(*result);
    }
}

} // namespace orvan
