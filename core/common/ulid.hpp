#pragma once

#include "platform/random/random.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvan {

// A ULID: 26 characters of upper-case Crockford base 32, the 48-bit
// millisecond time first and 80 random bits after it, so that ULIDs made in
// later milliseconds sort after earlier ones.
std::expected<std::string, platform::RandomError> new_ulid();

// The deterministic core, for tests and for callers that bring their own
// time and randomness.
std::string make_ulid(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random);

} // namespace orvan
