#pragma once

// Server probes (connection tests, the proxy test) run as tasks of their
// own and are waited for until a deadline. A probe that misses it is
// cancelled: every operation it waits on ends with "aborted", which closes
// its connection, so no probe's socket outlives the answer.

#include "api/core.hpp"
#include "api/core_task.hpp"
#include "common/deadline.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace orvan::api {

// What became of a probe: its result, the text of a task that did not
// complete, or neither when the deadline came first.
template <class T> struct ProbeOutcome {
    std::optional<T> value;
    std::optional<std::string> failure;

    bool timed_out() const { return !value && !failure; }
};

namespace detail {

template <class T> struct ProbeState {
    explicit ProbeState(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    bool done = false;
    ProbeOutcome<T> outcome;
};

// Stores the probe's result in the shared state: the completion then carries
// no value (g++ 12 warns wrongly about an optional result moved through it).
template <class T>
asio::awaitable<void> run_into(std::shared_ptr<ProbeState<T>> state, asio::awaitable<T> task) {
    state->outcome.value.emplace(co_await std::move(task));
}

// Runs on the probe's strand: the probe, its completion, the deadline timer
// and the cancellation never run at the same time.
template <class T>
asio::awaitable<ProbeOutcome<T>> watch_probe(asio::awaitable<T> task, Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<ProbeState<T>>(ex);
    state->timer.expires_at(deadline);
    auto on_done = [state](std::exception_ptr error) {
        state->done = true;
        if (error)
            state->outcome.failure = exception_text(error);
        else if (!state->outcome.value)
            state->outcome.failure = "task ended without a result";
        state->timer.cancel();
    };
    auto body = run_into(state, std::move(task));
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(state->cancel.slot(), std::move(on_done)));
    // A probe that finished before the wait would otherwise leave it to run
    // to the deadline.
    if (!state->done)
        co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!state->done) {
        state->cancel.emit(asio::cancellation_type::terminal);
        co_return ProbeOutcome<T>{};
    }
    co_return std::move(state->outcome);
}

} // namespace detail

// Spawns `task` on a strand of the core's runtime and waits for it until
// `deadline`; past it the task is cancelled and the outcome says timed out.
template <class T>
asio::awaitable<ProbeOutcome<T>> await_probe(AppCore& core, asio::awaitable<T> task,
                                             Deadline deadline) {
    std::exception_ptr failure;
    std::optional<ProbeOutcome<T>> outcome;
    try {
        auto watched = detail::watch_probe(std::move(task), deadline);
        outcome = co_await asio::co_spawn(asio::make_strand(core.runtime().io()),
                                          std::move(watched), asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ProbeOutcome<T> failed;
        failed.failure = detail::exception_text(failure);
        co_return failed;
    }
    co_return std::move(*outcome);
}

} // namespace orvan::api
