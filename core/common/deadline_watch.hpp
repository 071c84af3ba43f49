#pragma once

#include "common/deadline.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace orvan {

// with_deadline for the many short waits of one task, such as the reads of a
// connection, with one timer for all of them. A timer set and cancelled for
// each wait went through the event loop's timer queue and woke a thread for
// the cancelled handler every time, some 70,000 times for a large sync.
// Here a wait only notes its deadline: the timer, set for some earlier
// wait's deadline, looks when it fires whether a wait is still running and
// has passed its own, and otherwise sets itself again for that deadline, or
// stops when no wait runs. Only a deadline earlier than the one set moves the
// timer.
//
// The same rules as with_deadline: `op` reports failures as values, the
// answer is std::nullopt once `on_timeout` ran, and the task runs on a strand
// (the timer runs on the task's executor, so that the time-out never runs
// beside the task's own steps). One wait at a time. Destroy the watch on that
// strand as well, before its event loop, as for a socket.
class DeadlineWatch {
public:
    DeadlineWatch() = default;
    DeadlineWatch(DeadlineWatch&& other) noexcept : state_(std::move(other.state_)) {}
    DeadlineWatch& operator=(DeadlineWatch&& other) noexcept {
        if (this != &other) {
            stop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    ~DeadlineWatch() { stop(); }

    template <class T>
    asio::awaitable<std::optional<T>> run(asio::awaitable<T> op, Deadline deadline,
                                          std::function<void()> on_timeout) {
        auto executor = co_await asio::this_coro::executor;
        // A task on another executor gets a timer of its own: the old one's
        // handler would not be kept apart from this task's steps.
        if (!state_ || state_->executor != executor) {
            stop();
            state_ = std::make_shared<State>(executor);
        }
        std::shared_ptr<State> state = state_;
        state->deadline = deadline;
        state->waiting = true;
        state->fired = false;
        state->on_timeout = std::move(on_timeout);
        if (!state->armed || *state->armed > deadline)
            arm(state, deadline);
        T result = co_await std::move(op);
        state->waiting = false;
        state->on_timeout = nullptr;
        if (state->fired)
            co_return std::nullopt;
        co_return std::optional<T>(std::move(result));
    }

private:
    struct State {
        explicit State(asio::any_io_executor ex) : executor(ex), timer(std::move(ex)) {}
        asio::any_io_executor executor;
        asio::steady_timer timer;
        // When the timer fires, if it is set; each setting has a number of
        // its own, so that a handler of an earlier setting that was already
        // on its way does nothing.
        std::optional<Deadline> armed;
        std::uint64_t setting = 0;
        Deadline deadline{};
        bool waiting = false;
        bool fired = false;
        std::function<void()> on_timeout;
    };

    static void arm(const std::shared_ptr<State>& state, Deadline at) {
        const std::uint64_t setting = ++state->setting;
        state->armed = at;
        state->timer.expires_at(at);
        state->timer.async_wait([state, setting](std::error_code ec) {
            if (ec || setting != state->setting)
                return;
            state->armed.reset();
            if (!state->waiting || state->fired)
                return;
            if (std::chrono::steady_clock::now() < state->deadline) {
                arm(state, state->deadline);
                return;
            }
            state->fired = true;
            if (state->on_timeout)
                state->on_timeout();
        });
    }

    // The timer's handler, if set, ends at once and lets the state go.
    void stop() {
        if (!state_)
            return;
        ++state_->setting;
        state_->armed.reset();
        state_->timer.cancel();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

} // namespace orvan
