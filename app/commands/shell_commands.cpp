// The synchronous commands of the shell: tray language, files the user
// chose, links, windows and the pages' logs. All run on the main thread.

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/logs.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/utf.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::commands {

namespace {

// Temporary file beside the target, synced, then renamed over it: a reader
// sees the old or the new content, and a symbolic link at the path is
// replaced rather than followed.
std::expected<void, std::string> write_text_atomically(const std::filesystem::path& path,
                                                       std::string_view content) {
    if (auto written = replace_file(path, as_bytes(content), {}, {.mode = 0644}); !written)
        return std::unexpected(written.error().message());
    return {};
}

std::expected<std::string, std::string> read_file_no_follow(const std::filesystem::path& path) {
    auto data = read_regular_file(path, O_NOFOLLOW);
    if (!data) {
        if (data.error().not_regular)
            return std::unexpected(std::string("不是普通文件"));
        if (data.error().error == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(std::string("路径是符号链接"));
        return std::unexpected(data.error().error.message());
    }
    return std::move(**data);
}

bool is_control(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Marks, embeddings, overrides and isolates that reorder how a name is
// shown: "inv\u202Eexe.pdf" reads as a PDF and is an .exe.
bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The longest prefix of `text` of at most `max_bytes` that ends at a
// character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t next = end;
        (void)next_utf8(text, next);
        if (next > max_bytes)
            break;
        end = next;
    }
    return text.substr(0, end);
}

// Longest file name the file systems we run on accept, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// CON, PRN, AUX, NUL, COM1..9, LPT1..9, with or without an extension, in
// any case: names other systems reserve for devices.
bool is_reserved_device_name(std::string_view name) {
    const std::string stem = ascii_upper(name.substr(0, name.find('.')));
    std::string_view base(stem);
    base = trim_white_space(base);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    // A dangling symbolic link is taken too.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string tray_language_for(std::string_view lang) {
    if (lang == "en")
        return "en";
    if (lang == "zh-TW" || lang == "zh_TW" || lang == "zh-HK" || lang == "zh_HK")
        return "zh-TW";
    return "zh";
}

std::expected<std::string, std::string> clean_file_name(std::string_view filename) {
    std::string cleaned;
    std::size_t pos = 0;
    while (pos < filename.size()) {
        const char32_t cp = next_utf8(filename, pos);
        if (std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos ||
            is_control(cp) || is_bidi_control(cp))
            continue;
        append_utf8(cleaned, cp);
    }
    std::string name(trim_white_space(cleaned));
    if (name.empty())
        name = "attachment";
    if (name == "." || name == "..")
        return std::unexpected("文件名无效: " + name);
    // A name from a message must not make a hidden file (".profile" in the
    // home folder is run at the next login) nor a device name.
    for (std::string previous; previous != name;) {
        previous = name;
        name.erase(0, name.find_first_not_of('.'));
        name = std::string(trim_white_space(name));
    }
    if (name.empty())
        name = "attachment";
    if (is_reserved_device_name(name))
        name.insert(name.begin(), '_');
    // Room for "-9998" before the extension. A longer name (a hundred
    // Chinese characters are 300 bytes) loses the end of its stem at a
    // character boundary and keeps a short extension.
    constexpr std::size_t kRoom = kMaxNameBytes - 5;
    if (name.size() > kRoom) {
        const auto dot = name.rfind('.');
        const bool keep_ext = dot != std::string::npos && dot != 0 && name.size() - dot <= 16;
        const std::string ext = keep_ext ? name.substr(dot) : std::string();
        const std::string_view stem = keep_ext ? std::string_view(name).substr(0, dot) : name;
        name = std::string(trim_white_space(utf8_prefix(stem, kRoom - ext.size()))) + ext;
    }
    return name;
}

namespace bodies {

CommandResult set_tray_language(CommandContext& ctx, const Args& args) {
    const auto language = tray_language_for(args.text("lang"));
    ctx.state.set_tray_language(language);
    if (auto rebuilt = ctx.state.shell().rebuild_tray_menu(language); !rebuilt)
        return std::unexpected("托盘菜单重建失败: " + rebuilt.error());
    return api::Json(nullptr);
}

CommandResult write_text_file(CommandContext& ctx, const Args& args) {
    const auto& raw = args.text("path");
    if (trim_white_space(raw).empty())
        return std::unexpected(std::string("保存路径为空"));
    auto path = ctx.state.path_grants().check_file(raw, PathUse::Write);
    if (!path)
        return std::unexpected("写入失败: " + path.error());
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    if (auto written = write_text_atomically(*path, args.text("content")); !written)
        return std::unexpected("写入失败: " + written.error());
    return api::Json(nullptr);
}

CommandResult read_text_file(CommandContext& ctx, const Args& args) {
    auto path = ctx.state.path_grants().check_file(args.text("path"), PathUse::Read);
    if (!path)
        return std::unexpected("读取失败: " + path.error());
    auto data = read_file_no_follow(*path);
    if (!data)
        return std::unexpected("读取失败: " + data.error());
    if (!is_valid_utf8(*data))
        return std::unexpected(std::string("文件不是 UTF-8 文本"));
    return api::Json(std::move(*data));
}

CommandResult resolve_unique_path(CommandContext& ctx, const Args& args) {
    const auto& dir_text = args.text("dir");
    const std::filesystem::path dir{dir_text};
    // Only inside a folder the user picked: anywhere else the answer would
    // tell the page which files exist there. Checked before the folder is
    // looked at, so the refusal is the same whether it exists or not.
    if (!ctx.state.path_grants().folder_granted(dir))
        return std::unexpected("目录不是本次运行中目录对话框选定的位置: " + dir_text);
    struct stat st {};
    if (dir_text.empty() || dir_text.find('\0') != std::string::npos ||
        ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("目录不存在: " + dir_text);
    auto name = clean_file_name(args.text("filename"));
    if (!name)
        return std::unexpected(name.error());
    const auto dot = name->rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? name->substr(0, dot) : *name;
    const std::string ext = split ? name->substr(dot) : std::string();

    auto answer = [&](const std::filesystem::path& path) -> CommandResult {
        // A name chosen inside a folder the user picked may be written.
        ctx.state.path_grants().grant_file(path, PathUse::Write);
        return api::Json(path.string());
    };
    if (auto first = dir / (stem + ext); !path_exists(first))
        return answer(first);
    for (int i = 1; i <= 9998; ++i)
        if (auto candidate = dir / (stem + "-" + std::to_string(i) + ext); !path_exists(candidate))
            return answer(candidate);
    return std::unexpected(std::string("重名序号耗尽"));
}

CommandResult open_external(CommandContext& ctx, const Args& args) {
    const auto& url = args.text("url");
    if (!url.starts_with("https://"))
        return std::unexpected("仅允许 https 外链（已拦截）: " + url);
    if (auto opened = ctx.state.shell().open_uri(url); !opened)
        return std::unexpected("打开浏览器失败: " + opened.error());
    return api::Json(nullptr);
}

CommandResult hide_sync_window(CommandContext& ctx, const Args&) {
    (void)ctx.state.shell().set_window_visible("syncwin", false);
    return api::Json(nullptr);
}

CommandResult write_error_log(CommandContext& ctx, const Args& args) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    const std::string line =
        concat({"[", std::to_string(ms), "] ", log_entry_text(args.text("message")), "\n"});
    if (auto appended = append_log_line(ctx.state.data_dir() / "error-log.txt", line); !appended)
        return std::unexpected(appended.error());
    return api::Json(nullptr);
}

CommandResult splash_ready(CommandContext& ctx, const Args&) {
    write_boot_marker(ctx.state.data_dir(), ctx.state.started(), "splash_visible");
    (void)ctx.state.shell().set_window_visible("splash", true);
    return api::Json(nullptr);
}

CommandResult boot_marker(CommandContext& ctx, const Args& args) {
    write_boot_marker(ctx.state.data_dir(), ctx.state.started(), args.text("stage"));
    return api::Json(nullptr);
}

} // namespace bodies

} // namespace orvan::commands
