#pragma once

#include "api/core.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <string>

namespace orvan::api {

namespace detail {
template <class T> asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}
} // namespace detail

// Runs a server task on the core's own runtime, on a strand of its own, and
// waits for it; the error is the text of a task that did not complete.
template <class T>
asio::awaitable<std::expected<T, std::string>> run_core_task(AppCore& core,
                                                             asio::awaitable<T> task) {
    std::exception_ptr failure;
    std::optional<T> out;
    try {
        // Wrapped in an optional: results without a default constructor
        // cannot travel through co_spawn's completion.
        auto wrapped = detail::wrap_optional(std::move(task));
        out = co_await asio::co_spawn(asio::make_strand(core.runtime().io()), std::move(wrapped),
                                      asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !out)
        co_return std::unexpected(failure ? detail::exception_text(failure)
                                          : std::string("task ended without a result"));
    co_return std::move(*out);
}

} // namespace orvan::api
