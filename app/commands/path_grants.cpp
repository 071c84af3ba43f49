/*
 * Keeps sets of readable files, writable files and folders, and checks a page's path against them.
 * Paths pass plain_absolute_path both when granted and when checked, so the two sides compare in
 * one spelling. The sets are touched only under the mutex; the path checks run before it is taken.
 */
#include "commands/path_grants.hpp"

namespace orvan::commands {

std::expected<std::filesystem::path, std::string> plain_absolute_path(std::string_view raw) {
    // C file calls stop at a NUL, so they would open a shorter path than the one checked here.
    if (raw.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("路径含有空字符"));
    const std::filesystem::path path{std::string(raw)};
    if (!path.is_absolute())
        return std::unexpected(std::string("路径不是绝对路径"));
    // Must come before lexically_normal(), which folds ".." away by text alone: "/a/link/../b"
    // would turn into "/a/b" wherever the link leads.
    for (const auto& part : path)
        if (part == "." || part == "..")
            return std::unexpected(std::string("路径含有 . 或 .."));
    // "/dir/file/" names a folder, not the file a dialog chose.
    if (!path.has_filename())
        return std::unexpected(std::string("路径不指向文件"));
    return path.lexically_normal();
}

void PathGrants::grant_file(const std::filesystem::path& path, PathUse use) {
    // A path that fails the check is dropped without a word; check_file then refuses it later.
    if (auto plain = plain_absolute_path(path.native())) {
        std::lock_guard lock(mutex_);
        (use == PathUse::Write ? writable_ : readable_).insert(*plain);
    }
}

namespace {

// A folder may be named with a trailing slash.
std::expected<std::filesystem::path, std::string> plain_folder(const std::filesystem::path& path) {
    std::string_view text = path.native();
    // "/home/x//" becomes "/home/x". The size test keeps a lone "/" from shrinking to nothing; it
    // is then refused for having no file name.
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    return plain_absolute_path(text);
}

} // namespace

void PathGrants::grant_folder(const std::filesystem::path& path) {
    if (auto plain = plain_folder(path)) {
        std::lock_guard lock(mutex_);
        folders_.insert(*plain);
    }
}

bool PathGrants::folder_granted(const std::filesystem::path& path) const {
    auto plain = plain_folder(path);
    if (!plain)
        return false;
    std::lock_guard lock(mutex_);
    // Matches the exact folder only; a subfolder of a granted one is not covered.
    return folders_.contains(*plain);
}

std::expected<std::filesystem::path, std::string> PathGrants::check_file(std::string_view raw,
                                                                         PathUse use) const {
    auto plain = plain_absolute_path(raw);
    if (!plain)
        return plain;
    std::lock_guard lock(mutex_);
    // Looked up first, whatever the use, because a write grant also covers reading.
    if (writable_.contains(*plain))
        return plain;
    if (use == PathUse::Write)
        return std::unexpected(std::string("该路径不是本次运行中保存对话框或所选目录中给出的位置"));
    if (!readable_.contains(*plain))
        return std::unexpected(std::string("该路径不是本次运行中文件对话框选定的位置"));
    return plain;
}

} // namespace orvan::commands
