#include "common/async_runtime.hpp"

#include <algorithm>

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

void AsyncRuntime::shutdown() {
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

} // namespace orvan
