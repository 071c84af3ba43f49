/*
 * Replaces files on disk so that a failure part-way leaves the target's old content in place.
 * replace_file() drives any FileWriter through write, then rename, and the system writer does both
 * with POSIX calls.
 */
#include "crypto/file_io.hpp"

#include "common/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace orvan::crypto {

namespace {

class SystemFileWriter final : public FileWriter {
public:
    std::expected<void, std::error_code> write_durably(const std::filesystem::path& path,
                                                       ByteView data) override {
        auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!fd)
            return std::unexpected(fd.error());
        if (auto written = write_all(fd->get(), data); !written)
            return written;
        // The data must reach the disk before any rename, or a crash could leave the new name on
        // an incomplete file.
        if (::fsync(fd->get()) != 0)
            return std::unexpected(last_error());
        return fd->close();
    }

    std::expected<void, std::error_code> rename_durably(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) override {
        // rename swaps the name in one step but cannot cross filesystems, so both paths must be on
        // the same one.
        if (::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(last_error());
        (void)sync_folder(to.parent_path());
        return {};
    }

    std::expected<void, std::error_code> remove(const std::filesystem::path& path) override {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(last_error());
        return {};
    }
};

} // namespace

FileWriter& system_file_writer() {
    static SystemFileWriter writer;
    return writer;
}

std::expected<void, std::error_code> replace_file(FileWriter& writer,
                                                  const std::filesystem::path& target,
                                                  const std::filesystem::path& tmp, ByteView data) {
    // The target is untouched so far. On failure the temporary file is dropped and the write's own
    // error is returned, not the cleanup's.
    if (auto written = writer.write_durably(tmp, data); !written) {
        (void)writer.remove(tmp);
        return written;
    }
    if (auto renamed = writer.rename_durably(tmp, target); !renamed) {
        (void)writer.remove(tmp);
        return renamed;
    }
    return {};
}

} // namespace orvan::crypto
