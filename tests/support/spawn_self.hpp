#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <spawn.h>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvan::testing {

// Starts this test program again, running only the tests `filter` names,
// with `variable` set to `value` in its environment (a child test skips
// unless it finds it). Answers the child's process id, 0 when it could not
// be started.
inline pid_t spawn_self(const std::string& filter, const std::string& variable,
                        const std::string& value) {
    const std::string filter_arg = "--gtest_filter=" + filter;
    // The child runs only what its filter names: a shard of the parent's run
    // would hand those cases to another part and run nothing, and the
    // parent's report would be written over by the child's.
    const std::string dropped[] = {variable + "=",
                                   "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX=", "GTEST_OUTPUT="};
    std::vector<std::string> env_texts{variable + "=" + value};
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (std::none_of(std::begin(dropped), std::end(dropped),
                         [&](const std::string& d) { return entry.starts_with(d); }))
            env_texts.emplace_back(*e);
    }
    std::vector<char*> env;
    for (std::string& e : env_texts)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{program.data(), const_cast<char*>(filter_arg.c_str()), nullptr};
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
    return child;
}

} // namespace orvan::testing
