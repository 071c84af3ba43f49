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
#include <optional>
#include <utility>
#include <vector>

namespace orvan {

// An unbounded multi-producer, single-consumer channel. Senders never wait
// (any thread, coroutine or not); the one receiver awaits the next value.
// After close() the receiver still drains what was sent, then gets nullopt.
template <class T> class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // False when the channel is closed; the value is then dropped.
    bool send(T value) {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return false;
            queue_.push_back(std::move(value));
            waiter = std::move(waiter_);
        }
        if (waiter)
            waiter->wake();
        return true;
    }

    // Sends every value of `values` in order, waking the receiver once
    // instead of once for each. False when the channel is closed; the
    // values are then dropped.
    template <class Range> bool send_all(Range&& values) {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return false;
            for (auto& value : values)
                queue_.push_back(std::move(value));
            waiter = std::move(waiter_);
        }
        if (waiter)
            waiter->wake();
        return true;
    }

    void close() {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiter = std::move(waiter_);
        }
        if (waiter)
            waiter->wake();
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    // Moves every value waiting to the end of `out`, in order, under one
    // lock.
    void take_waiting(std::vector<T>& out) {
        std::lock_guard lock(mutex_);
        while (!queue_.empty()) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }

    asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty() || closed_)
                    co_return pop_locked();
            }
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [this](auto handler) { park(std::move(handler)); }, asio::use_awaitable);
        }
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void wake() = 0;
    };

    template <class Handler> struct HandlerWaiter final : Waiter {
        explicit HandlerWaiter(Handler h)
            : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
        void wake() override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            work.reset();
        }
        Handler handler;
        asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    };

    template <class Handler> void park(Handler handler) {
        auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
        {
            std::lock_guard lock(mutex_);
            // A value may have arrived between the check and the parking.
            if (queue_.empty() && !closed_) {
                waiter_ = std::move(waiter);
                return;
            }
        }
        waiter->wake();
    }

    std::optional<T> pop_locked() {
        if (queue_.empty())
            return std::nullopt;
        std::optional<T> v(std::move(queue_.front()));
        queue_.pop_front();
        return v;
    }

    std::mutex mutex_;
    std::deque<T> queue_;
    bool closed_ = false;
    std::unique_ptr<Waiter> waiter_;
};

} // namespace orvan
