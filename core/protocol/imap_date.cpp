/*
 * Converts a fixed-layout date text to Unix milliseconds. The day comes off first because its
 * width varies; every later field then sits at a fixed offset in the 24 characters left.
 */
#include "protocol/imap_date.hpp"

#include "common/time.hpp"

namespace orvan::protocol {

namespace {

// The value of exactly `count` digits at `at`, if they are digits.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<std::int64_t> parse_internal_date(std::string_view text) {
    if (text.starts_with(' '))
        text.remove_prefix(1);
    // A one-digit day without its padding space is read too: older servers
    // write it so.
    const std::size_t day_width = text.size() > 1 && text[1] == '-' ? 1 : 2;
    auto day = digits_at(text, 0, day_width);
    // With fewer than two characters the day has already failed, but removing more than is there
    // would be undefined.
    text.remove_prefix(std::min(day_width, text.size()));
    // "-Mon-yyyy hh:mm:ss +zzzz"
    if (!day || text.size() != 24 || text[0] != '-' || text[4] != '-' || text[9] != ' ' ||
        text[12] != ':' || text[15] != ':' || text[18] != ' ' ||
        (text[19] != '+' && text[19] != '-'))
        return std::nullopt;
    auto month = month_from_abbreviation(text.substr(1, 3));
    auto year = digits_at(text, 5, 4);
    auto hour = digits_at(text, 10, 2);
    auto minute = digits_at(text, 13, 2);
    auto second = digits_at(text, 16, 2);
    auto zone_hours = digits_at(text, 20, 2);
    auto zone_minutes = digits_at(text, 22, 2);
    if (!month || !year || !hour || !minute || !second || !zone_hours || !zone_minutes)
        return std::nullopt;
    // Second 60 passes, for a leap second, and counts as the first second of the next minute.
    if (*day < 1 || unsigned(*day) > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
        *second > 60 || *zone_hours > 23 || *zone_minutes > 59)
        return std::nullopt;
    // The sign covers hours and minutes together: -0330 becomes -210.
    std::int64_t offset = std::int64_t{*zone_hours} * 60 + *zone_minutes;
    if (text[19] == '-')
        offset = -offset;
    // Local time less its offset is UTC: 02:44:25 -0700 has offset -420, so 25200 seconds are
    // added, giving 09:44:25.
    const std::int64_t seconds = days_from_civil(*year, *month, unsigned(*day)) * 86400 +
                                 *hour * 3600 + *minute * 60 + *second - offset * 60;
    // Judged after the zone is applied: 01-Jan-1970 00:30:00 +0100 comes to -1800 and gives
    // nothing.
    if (seconds < 0)
        return std::nullopt;
    return seconds * 1000;
}

} // namespace orvan::protocol
