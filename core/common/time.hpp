#pragma once

#include <cstdint>

namespace orvan {

// Milliseconds since 1970-01-01 00:00 UTC, truncated; 0 for a clock that
// stands before 1970. Every time stamp the program stores comes from here.
std::int64_t now_unix_ms();

} // namespace orvan
