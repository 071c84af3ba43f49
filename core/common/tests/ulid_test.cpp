#include "common/ulid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

using namespace orvan;

TEST(Ulid, HasTheCanonicalShape) {
    auto id = new_ulid();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 26u);
    for (char c : *id)
        EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(c), std::string::npos)
            << c;
    // 48 bits of time fit in ten characters whose first is at most '7'.
    EXPECT_LE((*id)[0], '7');
}

TEST(Ulid, EncodesTimeThenRandomness) {
    struct Case {
        std::uint64_t ms;
        std::uint8_t fill;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0x00, "00000000000000000000000000"},
        {(std::uint64_t{1} << 48) - 1, 0xff, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {1, 0x00, "00000000010000000000000000"},
        // 2016-07-30T23:54:10.259Z, a commonly quoted example time.
        {1469922850259, 0x00, "01ARZ3NDEK0000000000000000"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 10> random;
        random.fill(c.fill);
        EXPECT_EQ(make_ulid(c.ms, random), c.expected);
    }
    // Bytes that differ from each other, so that a group of five bits taken
    // from the wrong place or order shows.
    const std::array<std::uint8_t, 10> mixed{0x01, 0x23, 0x45, 0x67, 0x89,
                                             0xab, 0xcd, 0xef, 0x5a, 0xa5};
    EXPECT_EQ(make_ulid(1765700000123, mixed), "01KCDYQPBV04HMASW9NF6YYPN5");
}

TEST(Ulid, LaterMillisecondsSortLaterAndIdsAreUnique) {
    std::array<std::uint8_t, 10> high;
    high.fill(0xff);
    std::array<std::uint8_t, 10> low{};
    EXPECT_LT(make_ulid(1000, high), make_ulid(1001, low));
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(new_ulid().value());
    EXPECT_EQ(seen.size(), 1000u);
}
