#include "commands/logs.hpp"

#include "common/utf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::commands {

std::string escape_log_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_utf8(text, pos);
        switch (cp) {
        case U'\n':
            out += "\\n";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            // NEL and the Unicode line and paragraph separators break lines
            // for some readers.
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHex[(cp >> shift) & 0xF];
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// Keeps the newer half of the file, from its first whole line on. The new
// file is the owner's only, as the one it replaces was created.
void drop_older_half(const std::filesystem::path& file, std::uintmax_t size) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    in.seekg(static_cast<std::streamoff>(size / 2));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const auto newline = rest.find('\n');
    rest.erase(0, newline == std::string::npos ? rest.size() : newline + 1);
    auto temp = file;
    temp += ".tmp";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // An older temporary file keeps its mode through O_CREAT.
    const bool written = ::fchmod(fd, 0600) == 0 && write_all_fd(fd, rest).has_value();
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
}

} // namespace

std::string log_entry_text(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < kMaxLogEntryChars; ++chars)
        (void)next_utf8(text, end);
    return escape_log_text(text.substr(0, end));
}

std::expected<void, std::string> write_all_fd(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> append_log_line(const std::filesystem::path& file,
                                                 std::string_view line, std::uintmax_t limit) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > limit)
        drop_older_half(file, static_cast<std::uintmax_t>(st.st_size));
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    if (auto written = write_all_fd(fd, line); !written) {
        ::close(fd);
        return written;
    }
    if (::close(fd) != 0)
        return std::unexpected(errno_text(errno));
    return {};
}

void write_boot_marker(const std::filesystem::path& data_dir,
                       std::chrono::steady_clock::time_point started, std::string_view stage) {
    // Markers come from the main thread and from the workers, at times the
    // same moment: the time is taken and the line appended under one lock, so
    // that the lines stay in the order of their times.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    // A time base later than now (a caller's clock read after ours) is
    // written as the start itself, never as a negative time.
    const auto ms = std::max<std::chrono::milliseconds::rep>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
               .count());
    std::string line = std::to_string(ms) + "," + log_entry_text(stage) + "\n";
    (void)append_log_line(data_dir / "boot-log.csv", line);
}

} // namespace orvan::commands
