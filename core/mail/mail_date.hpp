#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvan::mail {

// The instant of an RFC 5322 date-time (a Date header's value) in Unix
// milliseconds, or nothing when the text is not one.
//
// Read strictly, with the obsolete forms RFC 5322 section 4.3 says to accept:
// comments and folding white space between the tokens, a time without
// seconds, two- and three-digit years (00-49 are 2000-2049, 50-99 and three
// digits are 1900 plus the number), and the zone names UT, GMT, the North
// American zones (EST, EDT, CST, CDT, MST, MDT, PST, PDT), military letters
// and other alphabetic zones (the last two as -0000, as the RFC says); and an
// hour of one digit, which no RFC allows but many mailers write. A day that
// the month does not have, an hour, minute, second or zone out of range, a
// year before 1900 or after 9999, an instant before 1970 or any text left
// over gives nothing. Linear in the length of the text.
std::optional<std::int64_t> parse_mail_date(std::string_view text);

} // namespace orvan::mail
