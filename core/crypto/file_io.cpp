#include "crypto/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvan::crypto {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a failure (a close can report a late write error).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

} // namespace

std::expected<Bytes, std::error_code> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(last_error());
    Bytes out;
    std::uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// One mkdir where the parent is there, and no look-ups first: writers that
// spread files over many folders call this for nearly every new folder.
// Only a name that is there already is looked at, to tell a folder (fine,
// perhaps made by a writer beside us) from anything else.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0)
        return {};
    if (errno == ENOENT) {
        const auto missing = last_error();
        const std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            return std::unexpected(missing);
        if (auto made = create_private_dirs(parent); !made)
            return made;
        if (::mkdir(dir.c_str(), 0700) == 0)
            return {};
    }
    if (errno != EEXIST)
        return std::unexpected(last_error());
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           const std::filesystem::path& tmp,
                                                           ByteView data, bool flush,
                                                           bool make_folder) {
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return std::unexpected(last_error());
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(last_error());
            }
            done += static_cast<std::size_t>(n);
        }
        if (flush && ::fsync(fd.get()) != 0)
            return std::unexpected(last_error());
        if (!fd.close())
            return std::unexpected(last_error());
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const auto failed = last_error();
        if (!make_folder || failed != std::errc::no_such_file_or_directory)
            return std::unexpected(failed);
        if (auto made = create_private_dirs(target.parent_path()); !made)
            return made;
        if (::rename(tmp.c_str(), target.c_str()) != 0)
            return std::unexpected(last_error());
    }
    if (!flush)
        return {};
    auto parent = target.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        (void)::fsync(dir.get());
    return {};
}

} // namespace orvan::crypto

namespace orvan::crypto {

namespace {

void sync_folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        (void)::fsync(dir.get());
}

class SystemFileWriter final : public FileWriter {
public:
    std::expected<void, std::error_code> write_durably(const std::filesystem::path& path,
                                                       ByteView data) override {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            return std::unexpected(last_error());
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(last_error());
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0)
            return std::unexpected(last_error());
        if (!fd.close())
            return std::unexpected(last_error());
        return {};
    }

    std::expected<void, std::error_code> rename_durably(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(last_error());
        sync_folder_of(to);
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
