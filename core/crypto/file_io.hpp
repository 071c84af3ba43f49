#pragma once

#include "common/bytes.hpp"

#include <expected>
#include <filesystem>
#include <system_error>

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
