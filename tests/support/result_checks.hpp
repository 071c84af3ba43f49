#pragma once

// Checks for tests that go on to read a result's value or error. Reading the
// value of a failed std::expected (or the error of a successful one) is
// undefined: on a regression it takes the whole test program down, hiding
// every later result. These fail the one test instead.

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <utility>

// ASSERT_TRUE for the bodies of coroutines, which cannot `return`: records
// the failure and ends the coroutine.
#define CO_ASSERT_TRUE(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ADD_FAILURE() << "Value of: " #condition "\n  Actual: false\nExpected: true";          \
            co_return;                                                                             \
        }                                                                                          \
    } while (0)

#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))

namespace orvan::testing {

// The error of a result that must have failed. A result holding a value
// throws, which GoogleTest reports as a failure of the running test alone.
template <class T, class E> E error_of(std::expected<T, E> result) {
    if (result)
        throw std::logic_error("expected an error, but the result holds a value");
    return std::move(result).error();
}

} // namespace orvan::testing
