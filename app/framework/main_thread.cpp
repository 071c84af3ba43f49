#include "framework/main_thread.hpp"

#include <chrono>

namespace orvan::framework {

namespace {

// A batch ends after this many tasks or this long, whichever comes first;
// the rest waits for the next turn of the loop.
constexpr int kBatchTasks = 256;
constexpr auto kBatchTime = std::chrono::milliseconds(8);

} // namespace

MainThread::MainThread() : main_id_(std::this_thread::get_id()) {}

MainThread::~MainThread() {
    close();
}

void MainThread::post(std::function<void()> task) {
    std::function<void()> dropped;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            dropped = std::move(task); // destroyed outside the lock
        } else {
            queue_.push_back(std::move(task));
            if (source_ == 0)
                source_ =
                    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &MainThread::drain, this, nullptr);
        }
    }
}

gboolean MainThread::drain(gpointer data) {
    auto* self = static_cast<MainThread*>(data);
    const auto until = std::chrono::steady_clock::now() + kBatchTime;
    for (int n = 0; n < kBatchTasks; ++n) {
        std::function<void()> task;
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) {
                self->source_ = 0;
                return G_SOURCE_REMOVE;
            }
            task = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        task();
        if (std::chrono::steady_clock::now() >= until)
            break;
    }
    return G_SOURCE_CONTINUE;
}

bool MainThread::is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

void MainThread::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (source_ != 0) {
            g_source_remove(source_);
            source_ = 0;
        }
        dropped.swap(queue_);
    }
}

} // namespace orvan::framework
