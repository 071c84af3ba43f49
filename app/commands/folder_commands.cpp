/*
 * Bodies that read their arguments by key, await one folder call of the API and turn its result
 * into the command's answer. They dereference ctx.core without a test, so their table rows must
 * carry CoreCheck::Required, the only value for which the dispatcher sets it. The keys and types
 * read here have to agree with the argument list of the same row. Failures become text through
 * error_text, directly or by way of answer.
 */
#include "commands/folder_commands.hpp"

#include "api/folders.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

namespace {

CommandResult error_text(const api::ApiError& error) {
    return std::unexpected(api::format_api_error(error));
}

// Shared ending for results that are void or have a to_json overload. Success without a value
// answers null; if constexpr is needed because a void result has nothing to dereference, so the
// other branch must not be compiled for it.
template <class T> CommandResult answer(const api::ApiResult<T>& result) {
    if (!result)
        return error_text(result.error());
    if constexpr (std::is_void_v<T>)
        return api::Json(nullptr);
    else
        return api::to_json(*result);
}

} // namespace

asio::awaitable<CommandResult> list_folders(CommandContext& ctx, const Args& args) {
    auto folders = co_await api::list_folders(*ctx.core, args.integer("accountId"));
    co_return answer(folders);
}

asio::awaitable<CommandResult> folder_unread_counts(CommandContext& ctx, const Args& args) {
    auto text = co_await api::folder_unread_counts(*ctx.core, args.integer("accountId"));
    if (!text)
        co_return error_text(text.error());
    co_return api::Json(std::move(*text));
}

asio::awaitable<CommandResult> folder_stats(CommandContext& ctx, const Args& args) {
    auto stats = co_await api::folder_stats(*ctx.core, args.integer("accountId"));
    co_return answer(stats);
}

// Both texts are optional and are passed on as read, so the API call decides what an absent one
// means.
asio::awaitable<CommandResult> set_folder_mapping(CommandContext& ctx, const Args& args) {
    auto done =
        co_await api::set_folder_mapping(*ctx.core, args.integer("folderId"),
                                         args.opt_text("specialUse"), args.opt_text("displayName"));
    co_return answer(done);
}

asio::awaitable<CommandResult> mark_folder_read(CommandContext& ctx, const Args& args) {
    // The last argument sets the direction: true marks read, false in mark_folder_unread marks
    // unread.
    auto changed = co_await api::mark_folder(*ctx.core, args.integer("folderId"), true);
    if (!changed)
        co_return error_text(changed.error());
    co_return api::Json(*changed);
}

asio::awaitable<CommandResult> mark_folder_unread(CommandContext& ctx, const Args& args) {
    auto changed = co_await api::mark_folder(*ctx.core, args.integer("folderId"), false);
    if (!changed)
        co_return error_text(changed.error());
    co_return api::Json(*changed);
}

asio::awaitable<CommandResult> create_folder(CommandContext& ctx, const Args& args) {
    auto folder =
        co_await api::create_folder(*ctx.core, args.integer("accountId"),
                                    args.opt_integer("parentFolderId"), args.text("displayName"));
    co_return answer(folder);
}

asio::awaitable<CommandResult> rename_folder(CommandContext& ctx, const Args& args) {
    auto done =
        co_await api::rename_folder(*ctx.core, args.integer("folderId"), args.text("displayName"));
    co_return answer(done);
}

asio::awaitable<CommandResult> delete_folder(CommandContext& ctx, const Args& args) {
    auto ids = co_await api::delete_folder(*ctx.core, args.integer("folderId"));
    // The value goes straight into a Json here, so only the error path is shared with answer.
    if (!ids)
        co_return error_text(ids.error());
    co_return api::Json(*ids);
}

} // namespace orvan::commands::bodies
