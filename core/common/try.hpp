#pragma once

#include <expected>
#include <utility>

// TRY(expr): evaluates an std::expected; on error returns the error from the
// enclosing function (converted to its error type), else yields the value.
// It is a GNU statement expression, so it must never wrap a co_await (g++ 12
// crashes on that): await into a local first, then TRY the local.
#define TRY(expr)                                                                                  \
    __extension__({                                                                                \
        auto&& orvan_try_result_ = (expr);                                                         \
        if (!orvan_try_result_.has_value())                                                        \
            return ::std::unexpected(std::move(orvan_try_result_).error());                        \
        std::move(orvan_try_result_).value();                                                      \
    })

// TRY_VOID(expr): the same for std::expected<void, E>.
#define TRY_VOID(expr)                                                                             \
    do {                                                                                           \
        auto&& orvan_try_result_ = (expr);                                                         \
        if (!orvan_try_result_.has_value())                                                        \
            return ::std::unexpected(std::move(orvan_try_result_).error());                        \
    } while (0)
