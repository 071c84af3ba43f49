#pragma once

#include "common/bytes.hpp"

#include <expected>
#include <filesystem>
#include <system_error>

namespace orvan::crypto {

// Small POSIX file helpers for the key files; errors come back as the
// system's error code so callers can tell a missing file from other failures.

std::expected<Bytes, std::error_code> read_whole_file(const std::filesystem::path& path);

// Creates `dir` and every missing ancestor, each new one readable by the
// owner only (0700).
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// Writes `data` to `tmp` (0600), flushes it to disk, renames it over `target`
// and flushes the folder, so a crash leaves either the old or the new file.
// A failed flush of the file is an error and leaves `target` untouched: the
// data might not be on disk yet. The folder flush after the rename is best
// effort; the new file is already in place by then. Without `flush` neither
// is flushed: for many files written at once, which the caller then makes
// durable together before anything relies on them.
// With `make_folder`, a missing folder of `target` is made
// (create_private_dirs) when the rename misses it, and the rename tried
// again: a writer spreading files over many folders looks for none before
// writing.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           const std::filesystem::path& tmp,
                                                           ByteView data, bool flush = true,
                                                           bool make_folder = false);

} // namespace orvan::crypto

namespace orvan::crypto {

// The file operations a change of credential mode is made of, one call per
// step that reaches the disk, so that tests can fail any one of them and
// check that what is left behind still opens.
class FileWriter {
public:
    virtual ~FileWriter() = default;

    // Creates or truncates `path` (0600), writes `data` and flushes it to disk.
    virtual std::expected<void, std::error_code> write_durably(const std::filesystem::path& path,
                                                               ByteView data) = 0;
    // Renames over `to` and flushes the folder, so the rename survives a crash.
    virtual std::expected<void, std::error_code>
    rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Removes the file; a missing file is not an error.
    virtual std::expected<void, std::error_code> remove(const std::filesystem::path& path) = 0;
};

// The real disk.
FileWriter& system_file_writer();

// `tmp` written and flushed, then renamed over `target`: a crash leaves
// either the old or the new file.
std::expected<void, std::error_code> replace_file(FileWriter& writer,
                                                  const std::filesystem::path& target,
                                                  const std::filesystem::path& tmp, ByteView data);

} // namespace orvan::crypto
