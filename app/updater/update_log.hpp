#pragma once

// "update.log": one line per decision of an update, in the data folder's
// "updater" folder, kept to two generations of about 200 KiB.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvan::updater {

// At this size the log is moved to "update.log.1" before the next line.
inline constexpr std::uintmax_t kUpdateLogRotateBytes = 204'800;

// "2026-03-01T08:05:09Z": UTC, whole seconds; times before 1970 read as
// 1970-01-01T00:00:00Z.
std::string log_time_text(std::time_t seconds);

// Appends "[{time}] [{stage}] {detail}\n" in one write. Never fails: a folder
// or file that cannot be written only loses the line.
void append_update_log(const std::filesystem::path& base_dir, std::string_view stage,
                       std::string_view detail);

std::filesystem::path update_log_path(const std::filesystem::path& base_dir);

} // namespace orvan::updater
