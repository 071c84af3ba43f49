// The time a command is given by the bytes it moved.

#include "protocol/stream_io.hpp"

#include <gtest/gtest.h>

using namespace orvan::protocol;
using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds allowance(const CommandPace& pace, std::uint64_t bytes) {
    const std::chrono::steady_clock::time_point start{};
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        command_deadline(start, pace, bytes) - start);
}

} // namespace

TEST(CommandDeadline, AllowanceByBytes) {
    constexpr std::uint64_t KiB = 1024;
    constexpr std::uint64_t GiB = 1024 * 1024 * KiB;
    const CommandPace uncapped{300s, 4 * KiB};
    const CommandPace capped{300s, 4 * KiB, 60s, 64 * KiB};
    struct Case {
        const char* name;
        CommandPace pace;
        std::uint64_t bytes;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {"nothing received", capped, 0, 300s},
        {"one slow step", capped, 4 * KiB, 301s},
        {"half a step", capped, 2 * KiB, 300500ms},
        {"the slow minute", capped, 240 * KiB, 360s},
        {"past the slow minute, a second for each 64 KiB", capped, 320 * KiB, 365s},
        {"the largest answer", capped, GiB, 300s + 60s + 16384s},
        {"without a cap", uncapped, GiB, 300s + 262144s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(allowance(c.pace, c.bytes), c.want) << c.name;
}

// A peer that keeps to the slow rate earned more time than it took, for
// ever; with the cap it runs out before the tenth minute.
TEST(CommandDeadline, APeerKeepingToTheSlowRateRunsOut) {
    const CommandPace capped{300s, 4096, 60s, 64 * 1024};
    for (std::uint64_t seconds : {400u, 3600u, 86400u})
        EXPECT_LT(allowance(capped, 4096 * seconds), std::chrono::seconds(seconds)) << seconds;
    const CommandPace uncapped{300s, 4096};
    EXPECT_GT(allowance(uncapped, 4096 * 86400ull), 86400s);
}
