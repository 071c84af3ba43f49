#pragma once

// An owned file descriptor and the few whole-buffer operations the updater
// makes on it. Errors come back as the system's error code.

#include "common/bytes.hpp"

#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

namespace orvan::updater {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; a failed close is reported (written data may be lost).
    std::expected<void, std::error_code> close();

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                   int mode = 0600);

// Writes every byte, repeating interrupted and partial writes.
std::expected<void, std::error_code> write_all(int fd, ByteView data);

// Reads up to out.size() bytes, repeating interrupted reads; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out);

// Flushes a folder, so that a rename or a new entry in it survives a crash.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

} // namespace orvan::updater
