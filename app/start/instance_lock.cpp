/*
 * Opens the lock file, checks what was opened, locks it and only then replaces its content with
 * this process's id. The descriptor moves from the local `UniqueFd` into the returned
 * `InstanceLock`, so an early return closes it and success keeps the lock as long as that object
 * lives. A start that finds the lock taken reads the id instead, and the error carries it to the
 * printed line.
 */
#include "start/instance_lock.hpp"

#include "start/path_text.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::start {

namespace {

InstanceLockError cannot_open(int err) {
    return {InstanceLockError::Kind::CannotOpen, err == ELOOP ? "是符号链接" : std::strerror(err),
            std::nullopt};
}

// The holder's process id: the file's first line, when it is one number.
std::optional<pid_t> read_holder(int fd) {
    // Room for a decimal process id and its line feed; an empty file, as before the holder has
    // written, gives no id.
    char buffer[32];
    const auto n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    text = text.substr(0, text.find('\n'));
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole first line must be the number: "4242\n" gives 4242, while "42ab", "0" and "-5"
    // give nothing.
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

} // namespace

std::expected<InstanceLock, InstanceLockError>
InstanceLock::acquire(const std::filesystem::path& data_dir) {
    const auto file = data_dir / kInstanceLockFileName;
    // Not blocking: a FIFO planted under the name must not hold up the start.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd)
        return std::unexpected(cannot_open(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(cannot_open(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            InstanceLockError{InstanceLockError::Kind::CannotOpen, "不是普通文件", std::nullopt});
    // The lock belongs to this opening of the file, so a second `acquire` in the same process is
    // Busy too. A signal only repeats the attempt.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(
                InstanceLockError{InstanceLockError::Kind::Busy, {}, read_holder(fd.get())});
        return std::unexpected(cannot_open(errno));
    }
    // The file is ours now; what it held before (anything, of any size) goes.
    const auto pid = std::to_string(::getpid()) + "\n";
    // The id is just information for others: when truncating or writing fails, the lock still
    // counts as taken.
    if (::ftruncate(fd.get(), 0) == 0)
        (void)::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return InstanceLock(std::move(fd));
}

std::string instance_lock_error_line(const std::filesystem::path& data_dir,
                                     const InstanceLockError& error) {
    if (error.kind == InstanceLockError::Kind::Busy) {
        std::string line = "Orvan：数据目录正被另一个 Orvan 进程使用";
        if (error.holder)
            line += "（进程 " + std::to_string(*error.holder) + "）";
        return line + "：" + path_text(data_dir);
    }
    return "Orvan：无法锁定数据目录（" + error.detail + "）：" +
           path_text(data_dir / kInstanceLockFileName);
}

} // namespace orvan::start
