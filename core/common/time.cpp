/*
 * Reads the wall clock and does calendar arithmetic on plain integers, without shared state.
 * Months are numbered from 1 to 12 throughout, so the result of month_from_abbreviation can be
 * handed to the two calendar functions as it is.
 */
#include "common/time.hpp"

#include <array>
#include <chrono>

namespace orvan {

std::int64_t now_unix_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Howard Hinnant's algorithm: years counted from March, so the leap day
    // is the last day of the shifted year.
    year -= month <= 2;
    // Division truncates towards zero; taking off 399 first rounds down instead, so year -1 falls
    // in era -1 with yoe 399, and yoe stays within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 has the shifted year 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    // The check also keeps the index month - 1 inside the table.
    if (month < 1 || month > 12)
        return 0;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<unsigned> month_from_abbreviation(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3)
        return std::nullopt;
    char lower[3];
    for (std::size_t i = 0; i < 3; ++i) {
        char c = name[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (unsigned m = 0; m < kMonths.size(); ++m)
        if (std::string_view(lower, 3) == kMonths[m])
            return m + 1;
    return std::nullopt;
}

} // namespace orvan
