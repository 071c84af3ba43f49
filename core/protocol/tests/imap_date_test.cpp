/*
 * Runs a table of date strings through parse_internal_date, which must give the exact UTC time in
 * milliseconds, or nullopt for text that strays from the format or falls before 1970.
 */
#include "protocol/imap_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvan::protocol {
namespace {

TEST(ImapDate, ReadsInternalDatesExactly) {
    struct Case {
        std::string text;
        std::int64_t seconds; // Unix seconds; -1: not a date
    };
    // The zone offset is subtracted to reach UTC: 02:44:25 -0700 is 09:44:25 UTC, while midnight
    // +0100 on the first day of 1970 lands at -3600 and is refused.
    const Case cases[] = {
        {"17-Jul-1996 02:44:25 -0700", 837596665}, // RFC 3501's example
        {" 7-Jul-1996 02:44:25 +0000", 836707465},
        {"07-jul-1996 02:44:25 +0000", 836707465},
        {"7-JUL-1996 02:44:25 +0000", 836707465},
        {"29-Feb-2024 12:00:30 -0800", 1709236830},
        {"01-Jan-1970 00:00:00 +0000", 0},
        {"01-Jan-1970 00:00:00 +0100", -1}, // before 1970
        {"30-Feb-2024 12:00:00 +0000", -1},
        {"17-Jul-1996 24:00:00 +0000", -1},
        {"17-Jul-1996 02:44 +0000", -1},
        {"17-Jul-96 02:44:25 +0000", -1},
        {"17-Jul-1996 02:44:25 GMT", -1},
        {"17-Jul-1996 02:44:25 +0000 ", -1},
        {"17 Jul 1996 02:44:25 +0000", -1},
        {"117-Jul-1996 02:44:25 +0000", -1},
        {"17-Jul-1996 02:44:25 +2400", -1},
        {"", -1},
        {"-", -1},
    };
    for (const Case& c : cases) {
        auto parsed = parse_internal_date(c.text);
        // Zero is a real date here, so only negative values stand for a refusal.
        if (c.seconds < 0)
            EXPECT_EQ(parsed, std::nullopt) << c.text;
        else
            EXPECT_EQ(parsed, c.seconds * 1000) << c.text;
    }
}

} // namespace
} // namespace orvan::protocol
