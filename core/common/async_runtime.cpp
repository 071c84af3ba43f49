#include "common/async_runtime.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>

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

std::shared_ptr<AsyncRuntime::Lone> AsyncRuntime::start_lone() {
    auto lone = std::make_shared<Lone>();
    std::lock_guard lock(lones_mutex_);
    if (lones_closed_)
        throw std::runtime_error("the runtime has stopped");
    Lone* self = lone.get();
    lone->thread = std::thread([this, self] {
        self->io.run();
        self->ended = true;
        // Joined from the pool, not here: a thread cannot join itself. A
        // runtime stopping meanwhile joins it itself and drops this task.
        asio::post(blocking_, [this] { reap_lones(); });
    });
    lones_.push_back(std::move(lone));
    return lones_.back();
}

void AsyncRuntime::reap_lones() {
    std::list<std::shared_ptr<Lone>> ended;
    {
        std::lock_guard lock(lones_mutex_);
        if (lones_closed_)
            return;
        for (auto it = lones_.begin(); it != lones_.end();) {
            auto next = std::next(it);
            if ((*it)->ended)
                ended.splice(ended.end(), lones_, it);
            it = next;
        }
    }
    // Past io.run(), so these joins wait for no work; the contexts go with
    // the last reference, which an awaiting task may still hold.
    for (auto& lone : ended)
        lone->thread.join();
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
    // No new lone thread from here on; those still running end with the
    // handler they are in. The pool's reaping tasks leave them to this.
    {
        std::lock_guard lock(lones_mutex_);
        lones_closed_ = true;
    }
    for (auto& lone : lones_) {
        lone->io.stop();
        if (lone->thread.joinable())
            lone->thread.join();
    }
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
    // Then the lone contexts, whose tasks resume coroutines of the workers'
    // side in turn.
    for (auto& lone : lones_)
        lone->io.drop_pending();
    io_.drop_pending();
}

void AsyncRuntime::shutdown() {
    stop();
    drop_pending();
}

} // namespace orvan
