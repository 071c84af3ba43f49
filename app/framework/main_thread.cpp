#include "framework/main_thread.hpp"

#include <chrono>

namespace orvan::framework {

namespace {

// A batch ends after this many tasks or this long, whichever comes first;
// the rest waits for the next turn of the loop.
constexpr int kBatchTasks = 256;
constexpr auto kBatchTime = std::chrono::milliseconds(8);

// The priority WebKit gives its own hand-overs to the main thread (its run
// loop's dispatch), under which it also handles what the web processes send.
// The answers to the pages' calls and the events to them wait in this queue:
// at the idle priority they waited behind all of WebKit's work and GTK's
// redrawing, which at start never rests (two pages loading, the splash
// painting), and an answer reached its page 250 to 580 ms after the command
// had run, at load 20.
constexpr int kTaskPriority = G_PRIORITY_HIGH_IDLE;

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
                source_ = g_idle_add_full(kTaskPriority, &MainThread::drain, this, nullptr);
        }
    }
}

void MainThread::run_or_post(std::function<void()> task) {
    if (!is_current()) {
        post(std::move(task));
        return;
    }
    if (is_closed())
        return; // dropped, as a post would be
    task();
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
