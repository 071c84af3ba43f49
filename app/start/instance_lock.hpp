#pragma once

// One process per data directory: an exclusive lock (flock) on "orvan.lock"
// in it, held for the life of the process. The desktop application already
// hands a second start in the same session to the running one; this lock
// also keeps out a process of another session, or a script, that would open
// the same store. The kernel drops the lock when the process ends, however
// it ends, and at an exec (the descriptor is close-on-exec).

#include "common/fs.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvan::start {

inline constexpr const char* kInstanceLockFileName = "orvan.lock";

struct InstanceLockError {
    enum class Kind {
        Busy,       // another process holds it
        CannotOpen, // the file cannot be opened or locked (a link, no access, ...)
    };
    Kind kind = Kind::CannotOpen;
    // The system's text (CannotOpen).
    std::string detail;
    // The process id the holder wrote into the file, when it could be read (Busy).
    std::optional<pid_t> holder;
};

class InstanceLock {
public:
    // Takes the lock without waiting, and writes this process's id into the
    // file for the error line of a second start. The file is opened without
    // following a link and never removed.
    static std::expected<InstanceLock, InstanceLockError>
    acquire(const std::filesystem::path& data_dir);

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The one line a start prints when the lock is not to be had, without the
// line feed.
std::string instance_lock_error_line(const std::filesystem::path& data_dir,
                                     const InstanceLockError& error);

} // namespace orvan::start
