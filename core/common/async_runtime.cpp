#include "common/async_runtime.hpp"

#include <algorithm>
#include <cassert>

namespace orvan {

AsyncRuntime::AsyncRuntime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads ? blocking_threads
                                 : std::clamp(std::thread::hardware_concurrency(), 2u, 8u)) {
    if (workers == 0)
        workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] { io_.run(); });
}

AsyncRuntime::~AsyncRuntime() {
    shutdown();
}

void AsyncRuntime::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable())
            t.join();
    blocking_.stop();
    blocking_.join();
}

void AsyncRuntime::drop_pending() {
    // With a worker still running, a handler could be destroyed under it.
    assert(stopped_);
    // The pool first: its tasks resume coroutines of the workers' side, and
    // dropping one hands the unwinding of that coroutine to its own
    // executor, which then still takes it (and drops it in the next step).
    blocking_.drop_pending();
    io_.drop_pending();
}

void AsyncRuntime::shutdown() {
    stop();
    drop_pending();
}

} // namespace orvan
