/*
 * Tests for small shared helpers: time and calendar arithmetic, secret buffers, the TRY macro, UTF
 * conversion and random bytes. The tests do not depend on each other. The last one forks, and
 * there the order of draws before and after the fork is what gives the comparison its meaning.
 */
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/try.hpp"
#include "common/utf.hpp"
#include "platform/random/random.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>

using namespace orvan;

TEST(Time, IsAfter2020AndInMilliseconds) {
    auto now = now_unix_ms();
    EXPECT_GT(now, 1'577'836'800'000); // 2020-01-01
    EXPECT_LT(now, 4'102'444'800'000); // 2100-01-01
}

TEST(Time, CivilDaysMonthLengthsAndMonthNames) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 30 * 365 days plus 7 leap days is 10957 for 2000-01-01; January's 31 and February's 29 make
    // it 11017.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(1900, 1, 1), -25567);
    EXPECT_EQ(days_in_month(2024, 2), 29u);
    EXPECT_EQ(days_in_month(1900, 2), 28u);
    EXPECT_EQ(days_in_month(2000, 2), 29u);
    // A month out of range gives 0 days, not an error.
    EXPECT_EQ(days_in_month(2023, 13), 0u);
    EXPECT_EQ(month_from_abbreviation("Jan"), 1u);
    EXPECT_EQ(month_from_abbreviation("dEC"), 12u);
    EXPECT_EQ(month_from_abbreviation("June"), std::nullopt);
    // Three characters, but four bytes in UTF-8.
    EXPECT_EQ(month_from_abbreviation("J\xc3\xa4n"), std::nullopt);
}

TEST(Secret, MovesWipeTheSourceAndCompareByContent) {
    auto a = SecretBytes::from_text("hunter2");
    auto b = a.clone();
    EXPECT_TRUE(a == b);
    SecretBytes c = std::move(a);
    // Reading a after the move is intended: the source must be left empty.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c.text(), "hunter2");
    EXPECT_FALSE(c == SecretBytes::from_text("hunter3"));
}

static std::expected<int, std::string> half(int v) {
    if (v % 2)
        return std::unexpected("odd");
    return v / 2;
}

// Each TRY yields the value or returns the error from quarter itself. For 6 the first half gives 3
// and the second fails with "odd".
static std::expected<int, std::string> quarter(int v) {
    int h = TRY(half(v));
    return TRY(half(h));
}

TEST(Try, PropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto odd = quarter(6);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "odd");
}

TEST(Utf, WideNulAndDecoding) {
    auto w = to_wide_nul("a台\U0001F601");
    // U+1F601 less 0x10000 is 0xF601: its upper bits, 0x3D, give 0xD83D and its low ten, 0x201,
    // give 0xDE01. The closing 0 is part of the vector.
    std::vector<char16_t> expected{u'a', u'台', 0xD83D, 0xDE01, 0};
    EXPECT_EQ(w, expected);
    EXPECT_EQ(to_wide_nul(""), std::vector<char16_t>{0});
    // An overlong form of NUL. It decodes to the replacement character and moves on by one byte
    // only, so a loop over bad input still advances.
    std::string bad = "\xC0\x80x";
    std::size_t pos = 0;
    EXPECT_EQ(next_utf8(bad, pos), U'\uFFFD');
    EXPECT_EQ(pos, 1u);
}

TEST(Random, FillsTheBuffer) {
    std::array<std::uint8_t, 64> a{}, b{};
    ASSERT_TRUE(platform::random_bytes(a).has_value());
    ASSERT_TRUE(platform::random_bytes(b).has_value());
    EXPECT_NE(a, b);
}

// Bytes for identifiers come from a block each thread keeps: a forked child
// must not hand out what its copy of the block still holds, which the
// parent hands out next.
TEST(Random, BytesForIdsAreNotRepeatedByAForkedChild) {
    std::array<std::uint8_t, 16> first{}, parent{}, child{};
    // This draw comes before the fork so that the child inherits a block already in use.
    ASSERT_TRUE(platform::random_bytes_for_ids(first).has_value());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child makes no test assertions; it reports through the pipe and its exit status, and
        // leaves by _exit so that it does not run the rest of the test program.
        const bool drawn = platform::random_bytes_for_ids(child).has_value();
        const bool sent = ::write(fds[1], child.data(), child.size()) == ssize_t(child.size());
        ::_exit(drawn && sent ? 0 : 1);
    }
    // Parent and child each make their first draw since the fork, so a block shared by copy would
    // give both the same 16 bytes.
    ASSERT_TRUE(platform::random_bytes_for_ids(parent).has_value());
    EXPECT_EQ(::read(fds[0], child.data(), child.size()), ssize_t(child.size()));
    int status = -1;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_NE(parent, child);
    EXPECT_NE(first, parent);
    // More than a block at once comes straight from the system.
    std::vector<std::uint8_t> large(4096), again(4096);
    ASSERT_TRUE(platform::random_bytes_for_ids(large).has_value());
    ASSERT_TRUE(platform::random_bytes_for_ids(again).has_value());
    EXPECT_NE(large, again);
}
