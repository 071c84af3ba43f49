#pragma once

// POSIX file descriptors and the few whole-file operations built on them:
// the one place that owns a descriptor, repeats an interrupted call, and
// replaces a file so that a crash leaves either the old or the new one.
// Errors come back as the system's error code, so that a caller can tell a
// missing file from other failures; errno_text gives the system's text.

#include "common/bytes.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace orvan {

// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { (void)close(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            (void)close();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports a failure: a close can report a late write
    // error. The descriptor is gone afterwards even then (never retried).
    std::expected<void, std::error_code> close();

private:
    int fd_ = -1;
};

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// errno as an error code.
std::error_code last_error();

// open(2) with O_CLOEXEC added, repeated when interrupted.
std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                                   mode_t mode = 0600);

// Writes every byte, repeating interrupted and partial writes.
std::expected<void, std::error_code> write_all(int fd, ByteView data);

// Reads up to out.size() bytes, repeating interrupted reads; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out);

// The whole file.
std::expected<Bytes, std::error_code> read_whole_file(const std::filesystem::path& path);

// Why a regular file could not be read: the system's error, or a file of
// another kind (a folder, a FIFO, a device).
struct ReadFileError {
    std::error_code error;
    bool not_regular = false;
};

// A regular file read whole, with `flags` added to the open (O_NOFOLLOW, say).
// The open never waits, so a FIFO is refused rather than waited on for a
// writer. More than `limit` bytes (when given) answer std::nullopt, so that a
// file that grew after its size was looked at is still refused.
std::expected<std::optional<std::string>, ReadFileError>
read_regular_file(const std::filesystem::path& path, int flags = 0,
                  std::optional<std::uintmax_t> limit = std::nullopt);

// Flushes a folder, so that a rename or a new entry in it survives a crash.
// An empty path is the current folder.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Creates `dir` and every missing ancestor, each new one readable by the
// owner only (0700).
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

struct ReplaceOptions {
    // The new file's mode, whatever the umask or an older temporary had.
    mode_t mode = 0600;
    // The file is flushed before the rename (a failed flush is an error and
    // leaves the target untouched) and the folder after it (best effort:
    // the new file is in place by then). Without, neither is: for many files
    // written at once, which the caller then makes durable together.
    bool flush = true;
    // A missing folder of the target is made (create_private_dirs) when the
    // rename misses it, and the rename tried again: a writer spreading files
    // over many folders looks for none before writing.
    bool make_folder = false;
};

// Writes `data` to the temporary `tmp` (on the target's file system; empty:
// a name of its own beside the target, ".<name>.XXXXXX"), renames it over
// `target`, and flushes as the
// options say, so that a crash leaves either the old or the new file. A
// symbolic link at either path is replaced, never followed. On a failure the
// temporary is removed and the target left as it was.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  ByteView data,
                                                  const std::filesystem::path& tmp = {},
                                                  ReplaceOptions options = {});

// Writes `data` as a new file at `target` that no reader sees before it is
// whole: an unnamed file (O_TMPFILE) in the target's folder is written,
// flushed as the options say, and then given its name. No temporary name is
// ever visible and a crash leaves nothing behind, and the file costs no
// second folder entry and no rename. An existing target is left as it is
// (errc::file_exists). A missing folder gives errc::no_such_file_or_directory
// with nothing made; errc::operation_not_supported means this road is closed
// here (a file system without unnamed files, no /proc to name them through,
// or a name refused for another reason) and nothing was made: the caller
// writes through `replace_file`, which gives the error that matters, if any.
// A failed write or flush is that error, with nothing left behind.
std::expected<void, std::error_code> link_new_file(const std::filesystem::path& target,
                                                   ByteView data, ReplaceOptions options = {});

} // namespace orvan
