/*
 * Owns file descriptors and wraps the system calls on them, handing failures back as
 * std::error_code values. open_file gives the caller an owner, while write_all and read_some
 * borrow a raw number and never close it. A negative number means nothing is held, so a second
 * close does nothing and succeeds.
 */
#include "updater/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace orvan::updater {

namespace {

// Call it straight after the failed call, before anything else can overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and be left with -1.
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    (void)close();
}

// The destructor and move assignment drop this result, so a caller that must know of a close error
// calls it first.
std::expected<void, std::error_code> UniqueFd::close() {
    if (fd_ < 0)
        return {};
    // The descriptor is gone after close(2) even when it fails: never retried.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR)
        return std::unexpected(last_error());
    return {};
}

std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                   int mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    return UniqueFd(fd);
}

std::expected<void, std::error_code> write_all(int fd, ByteView data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        // A write may take only part: 10 bytes with 4 written leaves 6 for the next round.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means end of file.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

// Syncs the folder's own entries, such as a rename in it, which syncing a file need not cover. An
// empty path, as parent_path() gives for a bare file name, means the current folder.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
    auto dir =
        open_file(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!dir)
        return std::unexpected(dir.error());
    if (::fsync(dir->get()) != 0)
        return std::unexpected(last_error());
    return {};
}

} // namespace orvan::updater
