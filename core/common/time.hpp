#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvan {

// Milliseconds since 1970-01-01 00:00 UTC, truncated; 0 for a clock that
// stands before 1970. Every time stamp the program stores comes from here.
std::int64_t now_unix_ms();

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar
// (negative before 1970). The day is not checked against the month.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Number of days of the month (1 to 12) in that year.
unsigned days_in_month(std::int64_t year, unsigned month);

// 1 to 12 for the English month abbreviations of mail and IMAP dates ("Jan"
// to "Dec", any case of the ASCII letters); nothing for any other text.
std::optional<unsigned> month_from_abbreviation(std::string_view name);

} // namespace orvan
