/*
 * Lets coroutines wait for shared or exclusive access without blocking a thread. A free gate is
 * taken at once under a short mutex; otherwise the coroutine's handler is queued. The pass that
 * leaves does the counting for those it admits, then posts their handlers to their own executors.
 * The gate must outlive its passes and waiters, which refer to it by plain pointer.
 */
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace orvan {

// A read-write lock for coroutines: any number of shared holders or one
// exclusive holder, which may keep it across awaits and release it on
// another thread. Waiters are served in arrival order, so a waiting
// exclusive holder is not starved by a stream of shared ones.
class AsyncGate {
public:
    // Held while alive; releasing it lets the next waiters in.
    class [[nodiscard]] Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), exclusive_(other.exclusive_) {}
        // Gives up its own hold before taking the other's. Without the self-check, assigning a
        // pass to itself would release it.
        Pass& operator=(Pass&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = std::exchange(other.gate_, nullptr);
                exclusive_ = other.exclusive_;
            }
            return *this;
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() { release(); }

        // Clearing the pointer first makes a second call, or the destructor after it, do nothing,
        // so each hold is returned once.
        void release() {
            if (auto* gate = std::exchange(gate_, nullptr))
                gate->leave(exclusive_);
        }

    private:
        friend class AsyncGate;
        // Takes nothing itself: the hold must already be counted in the gate.
        Pass(AsyncGate* gate, bool exclusive) : gate_(gate), exclusive_(exclusive) {}
        AsyncGate* gate_ = nullptr;
        bool exclusive_ = false;
    };

    AsyncGate() = default;
    AsyncGate(const AsyncGate&) = delete;
    AsyncGate& operator=(const AsyncGate&) = delete;

    asio::awaitable<Pass> shared() { co_return co_await enter(false); }
    asio::awaitable<Pass> exclusive() { co_return co_await enter(true); }

private:
    struct Waiter {
        explicit Waiter(bool exclusive) : exclusive(exclusive) {}
        virtual ~Waiter() = default;
        virtual void wake() = 0;
        bool exclusive;
    };

    // The guard keeps the handler's executor supplied with work while it waits; an io_context with
    // nothing else to do could otherwise return from run().
    template <class Handler> struct HandlerWaiter final : Waiter {
        HandlerWaiter(bool exclusive, Handler h)
            : Waiter(exclusive), handler(std::move(h)), work(asio::make_work_guard(handler)) {}
        void wake() override {
            // Fetched before the handler is moved away. Posting keeps the coroutine from resuming
            // inside the releasing call, and the guard is let go only once the handler is queued.
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            work.reset();
        }
        // Must stay declared before the guard, which is built from this member.
        Handler handler;
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };

    asio::awaitable<Pass> enter(bool exclusive) {
        {
            std::lock_guard lock(mutex_);
            if (try_take_locked(exclusive))
                co_return Pass(this, exclusive);
        }
        // Woken only once the gate was handed to this waiter.
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this, exclusive](auto handler) { park(exclusive, std::move(handler)); },
            asio::use_awaitable);
        co_return Pass(this, exclusive);
    }

    // Call with mutex_ held. A non-empty queue refuses shared callers too: with one reader inside
    // and an exclusive waiter queued, a new reader lines up behind it.
    bool try_take_locked(bool exclusive) {
        if (writer_ || !queue_.empty())
            return false;
        if (exclusive) {
            if (readers_ > 0)
                return false;
            writer_ = true;
        } else {
            ++readers_;
        }
        return true;
    }

    template <class Handler> void park(bool exclusive, Handler handler) {
        auto waiter = std::make_unique<HandlerWaiter<Handler>>(exclusive, std::move(handler));
        {
            std::lock_guard lock(mutex_);
            // The holder may have left between the first try and the parking.
            if (!try_take_locked(exclusive)) {
                queue_.push_back(std::move(waiter));
                return;
            }
        }
        waiter->wake();
    }

    // Admits from the front until one does not fit. If a writer leaves the queue shared, shared,
    // exclusive, shared, the first two enter, readers_ becomes 2, and the last stays behind the
    // exclusive one.
    void leave(bool exclusive) {
        std::deque<std::unique_ptr<Waiter>> admitted;
        {
            std::lock_guard lock(mutex_);
            if (exclusive)
                writer_ = false;
            else
                --readers_;
            while (!queue_.empty() && !writer_) {
                auto& next = *queue_.front();
                if (next.exclusive) {
                    if (readers_ > 0)
                        break;
                    writer_ = true;
                } else {
                    ++readers_;
                }
                admitted.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        // Woken after the mutex is released, so no foreign executor is called under it.
        for (auto& waiter : admitted)
            waiter->wake();
    }

    std::mutex mutex_;
    // While writer_ is true this is 0.
    int readers_ = 0;
    bool writer_ = false;
    // Non-empty only while the gate is held, so a later leave() serves those waiting.
    std::deque<std::unique_ptr<Waiter>> queue_;
};

} // namespace orvan
