// The commands that run a native file dialog: the two pickers that answer
// the chosen files' contents, and the save and folder pickers that answer a
// path. What a dialog hands out is granted to the page for the rest of the
// process: an open dialog's files for reading, a save dialog's for writing.

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"

#include "common/async_runtime.hpp"
#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::commands {

namespace fs = std::filesystem;

namespace {

using DialogOutcome = std::expected<std::vector<fs::path>, std::string>;

// Runs the dialog on the blocking pool (the shell moves it to the main
// thread) and grants what it handed out. The error is the task's text.
// Arguments stay in the caller's frame: g++ 12 mishandles temporaries
// built inside a co_await's arguments.
asio::awaitable<DialogOutcome> run_dialog(CommandContext& ctx,
                                          const shell::DialogRequest& request) {
    AppState& state = ctx.state;
    DialogOutcome chosen;
    try {
        chosen = co_await run_blocking(state.runtime().blocking_pool(), [&state, &request] {
            return state.shell().run_dialog(request);
        });
    } catch (const std::exception& e) {
        chosen = std::unexpected(std::string(e.what()));
    }
    if (!chosen)
        co_return chosen;
    for (const auto& path : *chosen) {
        switch (request.kind) {
        case shell::DialogKind::Folder:
            state.path_grants().grant_folder(path);
            break;
        case shell::DialogKind::Save:
            state.path_grants().grant_file(path, PathUse::Write);
            break;
        case shell::DialogKind::OpenFiles:
            // Chosen to be read and sent, never to be overwritten.
            state.path_grants().grant_file(path, PathUse::Read);
            break;
        }
    }
    co_return chosen;
}

// The user's "Downloads" folder, where save and folder dialogs start.
std::optional<fs::path> downloads_folder() {
    const char* profile = std::getenv("USERPROFILE");
    if (!profile || !*profile)
        profile = std::getenv("HOME");
    if (!profile || !*profile)
        return std::nullopt;
    return fs::path(profile) / "Downloads";
}

std::string path_text(const fs::path& path) {
    return utf8_lossy(path.native());
}

// Reads the whole file; more than `limit` bytes (when given) answers
// std::nullopt inside the result.
std::expected<std::optional<std::string>, std::string>
read_whole(const fs::path& path, std::optional<std::uintmax_t> limit) {
    auto data = read_regular_file(path, 0, limit);
    if (!data)
        return std::unexpected(data.error().not_regular ? std::string("不是普通文件")
                                                        : data.error().error.message());
    return std::move(*data);
}

struct PickerKind {
    shell::DialogRequest request; // an open dialog for several files
    const char* fallback_name = "";
    std::optional<std::uintmax_t> size_limit;
};

asio::awaitable<CommandResult> pick_files(CommandContext& ctx, const PickerKind& kind) {
    auto chosen = co_await run_dialog(ctx, kind.request);
    if (!chosen)
        co_return std::unexpected("文件对话框任务失败: " + chosen.error());
    api::Json files = api::Json::array();
    for (const auto& path : *chosen) {
        const std::string name =
            path.has_filename() ? path_text(path.filename()) : std::string(kind.fallback_name);
        const auto too_large = [&] {
            return std::unexpected("附件 " + name + " 超过 25MB 上限，请分段压缩后添加");
        };
        if (kind.size_limit) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                co_return std::unexpected("读取 " + name + " 信息失败: " + errno_text(errno));
            if (static_cast<std::uintmax_t>(st.st_size) > *kind.size_limit)
                co_return too_large();
        }
        auto data = read_whole(path, kind.size_limit);
        if (!data)
            co_return std::unexpected("读取 " + name + " 失败: " + data.error());
        if (!*data)
            co_return too_large();
        files.push_back(api::to_json(api::ImportEmlFileDto{name, base64_encode(as_bytes(**data))}));
    }
    co_return files;
}

} // namespace

namespace bodies {

asio::awaitable<CommandResult> pick_attachment_files(CommandContext& ctx, const Args&) {
    PickerKind kind;
    kind.request.parent_window = ctx.window;
    kind.fallback_name = "attachment.bin";
    kind.size_limit = kMaxAttachmentFileBytes;
    co_return co_await pick_files(ctx, kind);
}

asio::awaitable<CommandResult> pick_eml_files(CommandContext& ctx, const Args&) {
    PickerKind kind;
    kind.request.parent_window = ctx.window;
    kind.request.filters.push_back({std::string("EML 邮件文件"), {std::string("eml")}});
    kind.fallback_name = "import.eml";
    co_return co_await pick_files(ctx, kind);
}

asio::awaitable<CommandResult> directory_pick_path(CommandContext& ctx, const Args&) {
    shell::DialogRequest request;
    request.kind = shell::DialogKind::Folder;
    request.parent_window = ctx.window;
    request.start_folder = downloads_folder();
    auto chosen = co_await run_dialog(ctx, request);
    if (!chosen)
        co_return std::unexpected("目录对话框任务失败: " + chosen.error());
    if (chosen->empty())
        co_return api::Json(nullptr);
    co_return api::Json(path_text(chosen->front()));
}

asio::awaitable<CommandResult> attachment_save_path(CommandContext& ctx, const Args& args) {
    shell::DialogRequest request;
    request.kind = shell::DialogKind::Save;
    request.parent_window = ctx.window;
    request.start_folder = downloads_folder();
    // The name comes from a message: cleaned like any name that becomes a
    // path, so that a quick "Save" cannot write a hidden file or climb out
    // of the folder.
    request.suggested_name = clean_file_name(args.text("filename")).value_or("attachment");
    auto chosen = co_await run_dialog(ctx, request);
    if (!chosen)
        co_return std::unexpected("对话框任务失败: " + chosen.error());
    if (chosen->empty())
        co_return api::Json(nullptr);
    co_return api::Json(path_text(chosen->front()));
}

} // namespace bodies

} // namespace orvan::commands
