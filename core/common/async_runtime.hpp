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

#include <atomic>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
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

    // Runs a task on an io_context with one thread of its own, started for
    // it, and resumes the caller on its own executor with the outcome (an
    // exception comes back as one). For a long task that blocks its thread
    // at times, as a synchronisation does on the database lock: the workers
    // and every other task go on meanwhile, and the task's own completions
    // never pass from one thread to another, which on the shared workers
    // cost a wake-up of a second worker for nearly every one of them.
    // Whatever the task leaves behind (a second connection still logging
    // in) finishes on that thread, which then ends and is joined; stop()
    // ends it at once, as it ends the workers. Throws once stopped.
    template <class T> asio::awaitable<T> run_on_own_thread(asio::awaitable<T> task) {
        LetGo let_go{start_lone()};
        co_return co_await asio::co_spawn(let_go.lone->io.get_executor(), std::move(task),
                                          asio::use_awaitable);
    }

    // Ends the runtime in two steps, for owners that must order its end
    // against another runtime's: a task here may hold an executor of the
    // other one and the other way round, so both are stopped first, then
    // both drop their queues while both still stand, and only then does
    // either go.
    //
    // stop(): the workers, the threads of run_on_own_thread and the
    // blocking pool finish the handler they are running and their threads
    // are joined; queued work stays queued.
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
        using asio::io_context::io_context;
        void drop_pending() { shutdown(); }
    };
    class Pool : public asio::thread_pool {
    public:
        explicit Pool(std::size_t threads) : asio::thread_pool(threads) {}
        void drop_pending() { shutdown(); }
    };

    // The context of one run_on_own_thread task and its thread. The work
    // guard keeps the thread running until the task has ended; after that
    // the thread runs what is left and ends.
    struct Lone {
        // Run by one thread only: asio then keeps a handler posted from
        // that thread off the shared queue.
        Io io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::atomic<bool> let_go{false};
        std::atomic<bool> ended{false};
        std::thread thread;
    };
    struct LetGo {
        std::shared_ptr<Lone> lone;
        ~LetGo() {
            if (!lone->let_go.exchange(true))
                lone->work.reset();
        }
    };
    std::shared_ptr<Lone> start_lone();
    // Joins and drops the threads that have ended.
    void reap_lones();

    Io io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Pool blocking_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
    std::mutex lones_mutex_;
    bool lones_closed_ = false;
    // Last: a context dropped here may hand the unwinding of the task that
    // awaited it to io_, which must still stand.
    std::list<std::shared_ptr<Lone>> lones_;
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
