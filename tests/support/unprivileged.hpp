#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace orvan::testing {

// Runs `fn` as a user without rights on other users' files: in a child
// process as "nobody" when the tests run as root (root reads and writes
// anywhere), else in this process. What `fn` touches must be open to that
// user. Answers what `fn` answered.
inline bool as_unprivileged(const std::function<bool()>& fn) {
    if (::geteuid() != 0)
        return fn();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(fn() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "child status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

} // namespace orvan::testing
