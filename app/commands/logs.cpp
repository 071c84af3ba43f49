#include "commands/logs.hpp"

#include "common/fs.hpp"
#include "common/utf.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Keeps the newer half of the file, from its first whole line on. The new
// file is the owner's only, as the one it replaces was created, and it is on
// the disk before it replaces the old one: a crash in between must not leave
// the log empty.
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
    (void)replace_file(file, as_bytes(rest), temp);
}

} // namespace

std::string log_entry_text(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < kMaxLogEntryChars; ++chars)
        (void)next_utf8(text, end);
    return escape_log_text(text.substr(0, end));
}

std::expected<void, std::string> write_all_fd(int fd, std::string_view data) {
    if (auto written = write_all(fd, as_bytes(data)); !written)
        return std::unexpected(written.error().message());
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
