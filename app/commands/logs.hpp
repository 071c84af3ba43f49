#pragma once

// The two logs the pages write into the data directory: "error-log.txt"
// and "boot-log.csv". The text comes from a page, so every call is kept to
// one line and the files to a bounded size.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvan::commands {

inline constexpr std::uintmax_t kLogFileLimit = 4U << 20;
// The most of one page's text a log keeps per call, in characters: what the
// pages themselves send at most.
inline constexpr std::size_t kMaxLogEntryChars = 4000;

// Writes all of data to the descriptor, or answers the system's error text.
std::expected<void, std::string> write_all_fd(int fd, std::string_view data);

// Line breaks, other control characters and the backslash written as
// escapes ("\n", "\r", "\t", "\\", "\xNN", "\u2028"), so the text is one line.
std::string escape_log_text(std::string_view text);

// The first kMaxLogEntryChars characters of the text, escaped: one entry.
std::string log_entry_text(std::string_view text);

// Appends the line; when the file has grown past the limit, the older half
// of it is dropped first, at a line boundary. The error is the system's text.
std::expected<void, std::string> append_log_line(const std::filesystem::path& file,
                                                 std::string_view line,
                                                 std::uintmax_t limit = kLogFileLimit);

// "{ms since start},{stage}\n" to "boot-log.csv"; errors are ignored.
void write_boot_marker(const std::filesystem::path& data_dir,
                       std::chrono::steady_clock::time_point started, std::string_view stage);

} // namespace orvan::commands
