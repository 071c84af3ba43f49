/*
 * Appends timestamped lines to the update log and moves a full log aside first. append_update_log
 * makes the folder, checks the log's size, builds the line and opens the file anew for it, so no
 * descriptor is kept between calls. A folder or file that cannot be opened ends the call without a
 * word to the caller.
 */
#include "updater/update_log.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

namespace orvan::updater {

namespace fs = std::filesystem;

std::string log_time_text(std::time_t seconds) {
    if (seconds < 0)
        seconds = 0;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Room for any value of each field: the year is four digits, but the
    // compiler cannot know it.
    char text[80];
    // tm counts years from 1900 and months from 0: second 0 has tm_year 70 and tm_mon 0 and prints
    // as 1970-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

fs::path update_log_path(const fs::path& base_dir) {
    return base_dir / "updater" / "update.log";
}

void append_update_log(const fs::path& base_dir, std::string_view stage, std::string_view detail) {
    if (!create_private_dirs(base_dir / "updater"))
        return;
    std::error_code ec;
    const fs::path log = update_log_path(base_dir);
    auto size = fs::file_size(log, ec);
    // A log that does not exist yet sets ec, which skips the rotation.
    if (!ec && size >= kUpdateLogRotateBytes) {
        fs::path previous = base_dir / "updater" / "update.log.1";
        fs::remove(previous, ec);
        // When the rename fails the line goes to the old file.
        fs::rename(log, previous, ec);
    }
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string line = concat(
        {"[", log_time_text(static_cast<std::time_t>(seconds)), "] [", stage, "] ", detail, "\n"});
    auto file = open_file(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!file)
        return;
    (void)write_all(file->get(), as_bytes(line));
}

} // namespace orvan::updater
