#include "api/idle_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvan::api {
namespace {

// Each case: the connection's count of uses at each look, and whether that
// look releases.
TEST(IdleWatchTest, ReleasesOnceAfterEachWholeTickWithoutUse) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> uses;
        std::vector<bool> released;
    };
    const Case cases[] = {
        {"a first look only learns the count", {0}, {false}},
        {"unused since the start: released once", {0, 0, 0}, {false, true, false}},
        {"in use at every look: never", {1, 4, 9, 12}, {false, false, false, false}},
        {"used, then quiet for a tick", {3, 7, 7, 7}, {false, false, true, false}},
        {"each spell of use gets its release",
         {2, 2, 5, 5, 5, 8, 8},
         {false, true, false, true, false, false, true}},
    };
    for (const Case& c : cases) {
        IdleWatch watch;
        for (std::size_t k = 0; k < c.uses.size(); ++k)
            EXPECT_EQ(watch.quiet(c.uses[k]), c.released[k]) << c.name << ", look " << k;
    }
}

// A release that found the connection held is asked for again at the next
// quiet look, not left until the next spell of use.
TEST(IdleWatchTest, AReleaseThatDidNotHappenIsAskedAgain) {
    IdleWatch watch;
    EXPECT_FALSE(watch.quiet(4));
    EXPECT_TRUE(watch.quiet(4));
    watch.not_released();
    EXPECT_TRUE(watch.quiet(4));
    EXPECT_FALSE(watch.quiet(4));
}

} // namespace
} // namespace orvan::api
