/*
 * Changes the flags of one message, or moves or copies it to a target folder. Each body passes the
 * core handle and its integer arguments to the api function, then lets answer() turn the outcome
 * into the command's result.
 */
#include "commands/move_commands.hpp"

#include "api/message_moves.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

namespace {

// ApiResult<void> holds nothing to convert, so success is spelled out as JSON null.
CommandResult answer(const api::ApiResult<void>& done) {
    if (!done)
        return std::unexpected(api::format_api_error(done.error()));
    return api::Json(nullptr);
}

} // namespace

asio::awaitable<CommandResult> set_message_flags(CommandContext& ctx, const Args& args) {
    auto done =
        co_await api::set_message_flags(ctx.core, args.integer("messageId"), args.integer("flags"));
    co_return answer(done);
}

asio::awaitable<CommandResult> move_message(CommandContext& ctx, const Args& args) {
    auto done = co_await api::move_message(ctx.core, args.integer("messageId"),
                                           args.integer("targetFolderId"));
    co_return answer(done);
}

asio::awaitable<CommandResult> copy_message(CommandContext& ctx, const Args& args) {
    auto done = co_await api::copy_message(ctx.core, args.integer("messageId"),
                                           args.integer("targetFolderId"));
    co_return answer(done);
}

} // namespace orvan::commands::bodies
