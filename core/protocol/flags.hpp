#pragma once

#include <cstdint>
#include <string>

namespace orvan::protocol {

// The IMAP flag names of a message's flag bits (1 seen, 2 answered,
// 4 flagged, 8 deleted, 16 draft, 32 forwarded), joined by single spaces.
std::string flags_to_imap(std::int64_t flags);

} // namespace orvan::protocol
