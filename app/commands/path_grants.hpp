#pragma once

// The files the pages may write or read by path. An open dialog lets the
// page read what it handed out and nothing more; writing takes a save
// dialog's answer, or a name resolve_unique_path gave inside a folder a
// folder dialog handed out. Kept in memory, so nothing granted outlives the
// process.

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orvan::commands {

enum class PathUse {
    Read,
    Write, // also reading
};

class PathGrants {
public:
    void grant_file(const std::filesystem::path& path, PathUse use);
    void grant_folder(const std::filesystem::path& path);
    bool folder_granted(const std::filesystem::path& path) const;

    // The granted path, or why it is refused: not absolute, "." or ".."
    // among its parts, or not handed out by a dialog for that use.
    std::expected<std::filesystem::path, std::string> check_file(std::string_view raw,
                                                                 PathUse use) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> readable_;
    std::set<std::filesystem::path> writable_;
    std::set<std::filesystem::path> folders_;
};

// An absolute path without "." or ".." parts, in its normal form; or the
// refusal text.
std::expected<std::filesystem::path, std::string> plain_absolute_path(std::string_view raw);

} // namespace orvan::commands
