/*
 * Wraps POSIX file calls so that failures come back as error codes in std::expected, and builds
 * whole-file reads and writes on them. Both ways of writing a file fill it before it gets its
 * final name, so nobody opening that name meets half-written data: replace_file renames a
 * temporary over the target, while link_new_file links an unnamed file and refuses a name already
 * taken. With flush set, the data is synced before the naming and the folder after it.
 */
#include "common/fs.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan {

namespace fs = std::filesystem;

// Closing explicitly lets a caller see an error that close(2) reports; replace_file counts one as
// a failed write. With no descriptor held it succeeds at once.
std::expected<void, std::error_code> UniqueFd::close() {
    if (fd_ < 0)
        return {};
    // Linux has let go of the descriptor even when close(2) is interrupted:
    // a retry could close another thread's new one.
    if (::close(release()) != 0 && errno != EINTR)
        return std::unexpected(last_error());
    return {};
}

std::string errno_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

// Call it straight after the failing call, since any later library call may overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// O_CLOEXEC is added to whatever flags are given, so the descriptor does not leak into a program
// started by exec. The mode matters only when the flags can create a file.
std::expected<UniqueFd, std::error_code> open_file(const fs::path& path, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_error());
    return UniqueFd(fd);
}

// write(2) may take only part of the data, so the view shrinks by what was taken until it is
// empty. On an error, part of the data may already be in the file.
std::expected<void, std::error_code> write_all(int fd, ByteView data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Returns as soon as one read succeeds, perhaps with less than the buffer holds. Zero means end of
// file, which is how the callers' loops end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return std::unexpected(last_error());
    }
}

std::expected<Bytes, std::error_code> read_whole_file(const fs::path& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd)
        return std::unexpected(fd.error());
    Bytes out;
    std::uint8_t buf[16384];
    for (;;) {
        auto n = read_some(fd->get(), buf);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return out;
        out.insert(out.end(), buf, buf + *n);
    }
}

std::expected<std::optional<std::string>, ReadFileError>
read_regular_file(const fs::path& path, int flags, std::optional<std::uintmax_t> limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type is checked
    // only afterwards, on the open descriptor, so the file checked is the file read.
    auto fd = open_file(path, O_RDONLY | O_NONBLOCK | flags);
    if (!fd)
        return std::unexpected(ReadFileError{fd.error()});
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(ReadFileError{last_error()});
    // The error code stays empty here and the flag alone tells that this is not a regular file.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ReadFileError{{}, true});
    std::string data;
    // Sized once from the file's length (and no further than just past the
    // limit) rather than grown a read at a time.
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    // The length is only a hint, as the file may grow or shrink meanwhile; the loop reads to the
    // real end.
    data.reserve(static_cast<std::size_t>(limit ? std::min(size, *limit + 1) : size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        auto n = read_some(fd->get(), buffer);
        if (!n)
            return std::unexpected(ReadFileError{n.error()});
        if (*n == 0)
            return data;
        data.append(reinterpret_cast<const char*>(buffer), *n);
        // A file of exactly the limit is returned; one byte more gives nullopt, which is a value
        // and not an error.
        if (limit && data.size() > *limit)
            return std::nullopt;
    }
}

// Syncing a file does not by itself make its name durable; that takes an fsync of the folder. An
// empty path, the parent of a bare file name, stands for the current folder.
std::expected<void, std::error_code> sync_folder(const fs::path& folder) {
    auto dir = open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!dir)
        return std::unexpected(dir.error());
    if (::fsync(dir->get()) != 0)
        return std::unexpected(last_error());
    return {};
}

// One mkdir where the parent is there, and no look-ups first: writers that
// spread files over many folders call this for nearly every new folder.
// Only a name that is there already is looked at, to tell a folder (fine,
// perhaps made by a writer beside us) from anything else.
std::expected<void, std::error_code> create_private_dirs(const fs::path& dir) {
    if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0)
        return {};
    if (errno == ENOENT) {
        // Saved at once because the path work below may change errno.
        const auto missing = last_error();
        const fs::path parent = dir.parent_path();
        // Ends the recursion at the start of a relative path or at the root, which is its own
        // parent.
        if (parent.empty() || parent == dir)
            return std::unexpected(missing);
        if (auto made = create_private_dirs(parent); !made)
            return made;
        // The parent exists now, so try again. For "a/b/c" with only "a" there, the inner call
        // makes "a/b" and this makes "c". A failure here falls through to the EEXIST check, as
        // another writer may have been first.
        if (::mkdir(dir.c_str(), 0700) == 0)
            return {};
    }
    if (errno != EEXIST)
        return std::unexpected(last_error());
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
}

namespace {

// The temporary, created or truncated; a name of its own when none is given.
std::expected<UniqueFd, std::error_code> open_temporary(const fs::path& target, fs::path& tmp) {
    // O_NOFOLLOW makes the open fail if the given name is a symbolic link, rather than truncate
    // the file it points to.
    if (!tmp.empty())
        return open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    // The temporary sits beside the target because rename(2) cannot cross file systems. For
    // "dir/notes" the pattern is "dir/.notes.XXXXXX", and mkostemp writes the name it chose over
    // the X's.
    std::string name =
        (target.parent_path() / concat({".", target.filename().native(), ".XXXXXX"})).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    tmp = std::move(name);
    return UniqueFd(fd);
}

std::expected<void, std::error_code> write_temporary(int fd, ByteView data,
                                                     const ReplaceOptions& options) {
    // An older temporary keeps its mode through O_CREAT, and the umask
    // narrows a new one.
    if (::fchmod(fd, options.mode) != 0)
        return std::unexpected(last_error());
    if (auto written = write_all(fd, data); !written)
        return written;
    // Comes after both the mode and the data, so that one fsync covers them.
    if (options.flush && ::fsync(fd) != 0)
        return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> rename_over(const fs::path& tmp, const fs::path& target,
                                                 bool make_folder) {
    if (::rename(tmp.c_str(), target.c_str()) == 0)
        return {};
    const auto failed = last_error();
    // The retry serves a temporary given in another folder; one made beside the target could not
    // have been opened without that folder.
    if (!make_folder || failed != std::errc::no_such_file_or_directory)
        return std::unexpected(failed);
    if (auto made = create_private_dirs(target.parent_path()); !made)
        return made;
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return std::unexpected(last_error());
    return {};
}

} // namespace

std::expected<void, std::error_code> replace_file(const fs::path& target, ByteView data,
                                                  const fs::path& tmp_given,
                                                  ReplaceOptions options) {
    fs::path tmp = tmp_given;
    auto fd = open_temporary(target, tmp);
    if (!fd)
        return std::unexpected(fd.error());
    auto written = write_temporary(fd->get(), data, options);
    // Closes even after a failed write, but keeps the earlier error, which is the cause.
    if (auto closed = fd->close(); written && !closed)
        written = std::unexpected(closed.error());
    if (written)
        written = rename_over(tmp, target, options.make_folder);
    // The temporary is removed on failure, including one the caller named; the target has not been
    // replaced.
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    // The result is ignored because the new file is already in place.
    if (options.flush)
        (void)sync_folder(target.parent_path());
    return {};
}

std::expected<void, std::error_code> link_new_file(const fs::path& target, ByteView data,
                                                   ReplaceOptions options) {
    const fs::path folder = target.parent_path();
    int fd = -1;
    do {
        // O_TMPFILE creates a file without a name, which the kernel discards on close if it was
        // never linked, so the early returns need no unlink.
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC,
                    options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A missing folder keeps its own error; every other failure to open becomes
        // operation_not_supported.
        if (errno == ENOENT)
            return std::unexpected(last_error());
        return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    UniqueFd file(fd);
    if (auto written = write_temporary(file.get(), data, options); !written)
        return written;
    // The documented way to name an unnamed file without privileges: its
    // descriptor's link in /proc, followed.
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.get());
    // Unlike rename, linkat never replaces an existing target: it fails with EEXIST, which is
    // passed on as it is.
    if (::linkat(AT_FDCWD, link, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST)
            return std::unexpected(last_error());
        return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    if (auto closed = file.close(); !closed)
        return closed;
    if (options.flush)
        (void)sync_folder(folder);
    return {};
}

} // namespace orvan
