/*
 * Checks parse_mail_date against a table of date headers and against very long input. The parser
 * gives milliseconds since 1970 in an optional, while the table holds whole seconds, so the loop
 * scales them before it compares. Text that is no valid date, and a date before 1970, must both
 * give an empty optional.
 */
#include "mail/mail_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvan::mail {
namespace {

TEST(MailDate, ReadsRfc5322DatesWithTheirObsoleteForms) {
    struct Case {
        std::string text;
        // A negative number stands for "no date expected". Zero can't serve for that, because 1
        // Jan 1970 00:00:00 +0000 is a valid date and reads as 0.
        std::int64_t seconds; // Unix seconds
    };
    // The zone is subtracted to reach UTC: 09:55:06 -0600 is 15:55:06 UTC, 21600 seconds more than
    // the same clock time on that day in GMT, as 880127706 and 880106106 show.
    const Case cases[] = {
        // RFC 5322 appendix A.1.1 and A.6.3 (with comments and folding).
        {"Fri, 21 Nov 1997 09:55:06 -0600", 880127706},
        {"Thu,\r\n      13\r\n        Feb\r\n          1997\r\n      23:32\r\n               "
         "-0330 (Newfoundland Time)",
         855889320},
        {"21 Nov 97 09:55:06 GMT", 880106106},
        {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", 1057049557},
        {"1 Jan 2000 00:00 +0000", 946684800},   // no seconds, no day name
        {"01 jan 2000 00:00:00 ut", 946684800},  // any case
        {"1 Jan 2000 00:00:00 EST", 946702800},  // -0500
        {"1 Jan 2000 00:00:00 EDT", 946699200},  // -0400
        {"1 Jan 2000 00:00:00 CST", 946706400},  // -0600
        {"1 Jan 2000 00:00:00 MDT", 946706400},  // -0600
        {"1 Jan 2000 00:00:00 PST", 946713600},  // -0800
        {"1 Jan 2000 00:00:00 PDT", 946710000},  // -0700
        {"1 Jan 2000 00:00:00 Z", 946684800},    // military: -0000
        {"1 Jan 2000 00:00:00 CEST", 946684800}, // unknown name: -0000
        {"1 Jan 49 00:00:00 +0000", 2493072000}, // 2049
        {"1 Jan 50 00:00:00 +0000", -1},         // 1950: before 1970
        {"1 Jan 70 00:00:00 +0000", 0},          // 1970
        {"1 Jan 101 00:00:00 +0000", 978307200}, // three digits: 2001
        {"29 Feb 2024 12:00:00 +0530", 1709188200},
        {"Mon, 1 Jan 2024 9:05:00 +0000", 1704099900}, // a one-digit hour
        {"31 Dec 2023 23:59:60 +0000", 1704067200},    // a leap second
        {" (c) Mon (x) , 2 (y) Jan 2006 (z) 10 (a) : (b) 00 +0000 (tail (nested))", 1136196000},
        // Not dates: each falls back.
        {"", -1},
        {"garbage", -1},
        {"30 Feb 2024 12:00:00 +0000", -1},
        {"29 Feb 2023 12:00:00 +0000", -1},
        {"0 Jan 2024 12:00:00 +0000", -1},
        {"1 Foo 2024 12:00:00 +0000", -1},
        {"1 Jan 2024 24:00:00 +0000", -1},
        {"1 Jan 2024 12:60:00 +0000", -1},
        {"1 Jan 2024 12:00:61 +0000", -1},
        {"1 Jan 2024 123:00:00 +0000", -1},
        {"1 Jan 2024 12:5:00 +0000", -1},
        {"1 Jan 2024 12:00:00", -1}, // no zone
        {"1 Jan 2024 12:00:00 +000", -1},
        {"1 Jan 2024 12:00:00 +0060", -1},
        {"1 Jan 2024 12:00:00 J", -1},
        {"1 Jan 2024 12:00:00 ABCDEF", -1},
        {"1 Jan 1899 12:00:00 +0000", -1},
        {"1 Jan 12024 12:00:00 +0000", -1},
        {"1 Jan 2024 12:00:00 +0000 x", -1},
        {"1 Jan 2024 12:00:00 +0000 (open", -1},
        {"Monday, 1 Jan 2024 12:00:00 +0000", -1},
        {"Mon 1 Jan 2024 12:00:00 +0000", -1},
        {"1 Jan 5 12:00:00 +0000", -1},
        {"123 Jan 2024 12:00:00 +0000", -1},
    };
    for (const Case& c : cases) {
        auto parsed = parse_mail_date(c.text);
        // An empty optional equals no number, so a valid date that is wrongly refused fails the
        // second comparison without being dereferenced.
        if (c.seconds < 0)
            EXPECT_EQ(parsed, std::nullopt) << c.text;
        else
            EXPECT_EQ(parsed, c.seconds * 1000) << c.text;
    }
}

TEST(MailDate, LongInputIsReadInOnePass) {
    // A comment nested a million deep, or a long run of digits, is refused
    // without recursion or a quadratic walk.
    EXPECT_EQ(parse_mail_date(std::string(1'000'000, '(')), std::nullopt);
    // Length alone is no reason to refuse: the blanks after the zone are skipped and the date
    // still reads as 1704110400 seconds, times 1000.
    EXPECT_EQ(parse_mail_date("1 Jan 2024 12:00:00 +0000 " + std::string(1'000'000, ' ')),
              1704110400000);
    EXPECT_EQ(parse_mail_date(std::string(1'000'000, '9')), std::nullopt);
}

} // namespace
} // namespace orvan::mail
