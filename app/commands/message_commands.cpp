/*
 * Each body reads its arguments by name, awaits the matching api query on the context's core and
 * shapes the result as JSON. Lists and counts go through answer(), while get_message converts its
 * rendered view itself. Offset and limit are handed on as the page sent them.
 */
#include "commands/message_commands.hpp"

#include "api/message_lists.hpp"
#include "api/message_view.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

namespace {

// A list or a count as the command's JSON answer, or the error's text.
template <class T> CommandResult answer(api::ApiResult<T> result) {
    if (!result)
        return std::unexpected(api::format_api_error(result.error()));
    // Chosen at compile time: a count is std::int64_t and becomes a bare JSON number, and for it
    // the to_json branch is never instantiated. Other result types need a to_json overload.
    if constexpr (std::is_same_v<T, std::int64_t>)
        return api::Json(*result);
    else
        return api::to_json(*result);
}

} // namespace

// The account is required and the folder optional; a missing "withDeleted" counts as false.
asio::awaitable<CommandResult> list_threads(CommandContext& ctx, const Args& args) {
    co_return answer(co_await api::list_threads(
        *ctx.core, args.integer("accountId"), args.opt_integer("folderId"), args.integer("offset"),
        args.integer("limit"), args.get_optional<bool>("withDeleted").value_or(false)));
}

// Takes the same filters as list_threads, without offset and limit. Keep the "withDeleted" default
// equal in both, or the total would stop matching the rows listed.
asio::awaitable<CommandResult> list_threads_count(CommandContext& ctx, const Args& args) {
    co_return answer(co_await api::list_threads_count(
        *ctx.core, args.integer("accountId"), args.opt_integer("folderId"),
        args.get_optional<bool>("withDeleted").value_or(false)));
}

// Unlike list_threads, the account is optional here, and no folder is read.
asio::awaitable<CommandResult> search_threads(CommandContext& ctx, const Args& args) {
    co_return answer(co_await api::search_threads(*ctx.core, args.text("query"),
                                                  args.opt_integer("accountId"),
                                                  args.integer("offset"), args.integer("limit")));
}

asio::awaitable<CommandResult> search_threads_count(CommandContext& ctx, const Args& args) {
    co_return answer(co_await api::search_threads_count(*ctx.core, args.text("query"),
                                                        args.opt_integer("accountId")));
}

asio::awaitable<CommandResult> list_messages(CommandContext& ctx, const Args& args) {
    co_return answer(co_await api::list_messages(*ctx.core, args.integer("folderId"),
                                                 args.integer("offset"), args.integer("limit")));
}

asio::awaitable<CommandResult> list_thread_messages(CommandContext& ctx, const Args& args) {
    co_return answer(co_await api::list_thread_messages(
        *ctx.core, args.integer("threadId"), args.integer("offset"), args.integer("limit")));
}

asio::awaitable<CommandResult> get_message(CommandContext& ctx, const Args& args) {
    auto view = co_await api::render_message_view(*ctx.core, args.integer("messageId"));
    if (!view)
        co_return std::unexpected(api::format_api_error(view.error()));
    co_return api::to_json(*view);
}

} // namespace orvan::commands::bodies
