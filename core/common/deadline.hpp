#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace orvan {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadline_after(std::chrono::steady_clock::duration d) {
    return std::chrono::steady_clock::now() + d;
}

// Runs `op` until it completes or the deadline passes, whichever comes first.
//
// `op` must report failures as values (an std::expected or an error code),
// not by throwing: then a failing operation ends the race with its own error
// instead of looking like a time-out, which is what Asio's `op || timer`
// would give.
//
// When the deadline passes first, `on_timeout` runs (it closes the socket the
// operation waits on, which makes the operation finish), the operation's late
// result is discarded and the answer is std::nullopt. When the operation
// finishes first, `on_timeout` never runs.
//
// The race ends only when `op` does. Work that nothing can interrupt (a
// getaddrinfo call) must therefore run apart from `op`, with `op` waiting on
// something `on_timeout` can end, such as a channel it closes.
//
// Run the calling coroutine on a strand (AsyncRuntime::spawn does): then the
// time-out action and the operation's own steps never run at the same time.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, Deadline deadline,
                                                std::function<void()> on_timeout) {
    // Whoever sets the flag first decides the outcome: the operation by
    // finishing, the timer by firing.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([decided, on_timeout = std::move(on_timeout)](std::error_code ec) {
        if (ec)
            return;
        if (!decided->exchange(true) && on_timeout)
            on_timeout();
    });
    T result = co_await std::move(op);
    bool op_won = !decided->exchange(true);
    timer.cancel();
    if (!op_won)
        co_return std::nullopt;
    co_return std::optional<T>(std::move(result));
}

} // namespace orvan
