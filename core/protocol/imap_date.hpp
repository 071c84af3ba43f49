#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvan::protocol {

// The instant of an IMAP date-time (the text of an INTERNALDATE, without its
// quotes: "17-Jul-1996 02:44:25 -0700") in Unix milliseconds, or nothing
// when the text is not exactly one. The day may be written with a leading
// space, a leading zero or one digit; the month in any case; everything
// else as RFC 3501 writes it. A day the month does not have, a field out of
// range or an instant before 1970 gives nothing.
std::optional<std::int64_t> parse_internal_date(std::string_view text);

} // namespace orvan::protocol
