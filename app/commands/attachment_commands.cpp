/*
 * Serves attachments of a message: saves one to disk, returns its bytes or refreshes the list.
 * Errors of the api calls are passed on as they come, being text already; only a refused path is
 * formatted here, as a config error. All three bodies hand ctx.core on without testing it.
 */
#include "commands/attachment_commands.hpp"

#include "api/attachments.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> download_attachment(CommandContext& ctx, const Args& args) {
    const auto& save_path = args.text("savePath");
    // The page names the file: only one a dialog of this process chose, or
    // a name resolve_unique_path gave inside a folder one chose, is written.
    auto granted = ctx.state.path_grants().check_file(save_path, PathUse::Write);
    // Returns before the api call, so a refused path starts no download.
    if (!granted)
        co_return std::unexpected(api::format_api_error(api::ApiError::config(granted.error())));
    // save_path refers into args, which must therefore stay alive until the download has finished.
    auto saved = co_await api::download_attachment(
        ctx.core, args.integer("messageId"), args.integer("attachmentId"), *granted, save_path);
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    co_return api::to_json(*saved);
}

asio::awaitable<CommandResult> get_attachment_bytes(CommandContext& ctx, const Args& args) {
    auto bytes = co_await api::get_attachment_bytes(ctx.core, args.integer("messageId"),
                                                    args.integer("attachmentId"));
    if (!bytes)
        co_return std::unexpected(std::move(bytes.error()));
    co_return api::Json(std::move(*bytes));
}

asio::awaitable<CommandResult> refresh_attachments(CommandContext& ctx, const Args& args) {
    auto rows = co_await api::refresh_attachments(ctx.core, args.integer("messageId"));
    if (!rows)
        co_return std::unexpected(std::move(rows.error()));
    co_return api::to_json(*rows);
}

} // namespace orvan::commands::bodies
