/*
 * Checks that flags_to_imap turns a bit mask into space-separated IMAP names and leaves out bit
 * 64, which has none.
 */
#include "protocol/flags.hpp"

#include <gtest/gtest.h>

using orvan::protocol::flags_to_imap;

TEST(FlagsToImap, NamesTheKnownBitsInOrder) {
    EXPECT_EQ(flags_to_imap(1 + 4), "\\Seen \\Flagged");
    EXPECT_EQ(flags_to_imap(63), "\\Seen \\Answered \\Flagged \\Deleted \\Draft $Forwarded");
    EXPECT_EQ(flags_to_imap(0), "");
    EXPECT_EQ(flags_to_imap(64), "");
    EXPECT_EQ(flags_to_imap(64 + 32), "$Forwarded");
}
