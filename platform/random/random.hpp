#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvan::platform {

struct RandomError {
    int errno_value = 0;
    std::string text() const;
};

// Fills `out` from the kernel's cryptographic random source (getrandom(2)).
// A failure is reported, never papered over with weaker randomness.
std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out);

} // namespace orvan::platform
