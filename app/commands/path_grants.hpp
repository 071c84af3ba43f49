#pragma once

// The files the pages may write or read by path: only those a file dialog
// of this process handed out, or that resolve_unique_path named inside a
// folder a folder dialog handed out. Kept in memory, so nothing granted
// outlives the process.

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orvan::commands {

class PathGrants {
public:
    void grant_file(const std::filesystem::path& path);
    void grant_folder(const std::filesystem::path& path);
    bool folder_granted(const std::filesystem::path& path) const;

    // The granted path, or why it is refused: not absolute, "." or ".."
    // among its parts, or not handed out by a dialog.
    std::expected<std::filesystem::path, std::string> check_file(std::string_view raw) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> files_;
    std::set<std::filesystem::path> folders_;
};

// An absolute path without "." or ".." parts, in its normal form; or the
// refusal text.
std::expected<std::filesystem::path, std::string> plain_absolute_path(std::string_view raw);

} // namespace orvan::commands
