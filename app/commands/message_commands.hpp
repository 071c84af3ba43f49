/*
 * The bodies share one signature: context and arguments come in by reference, and the coroutine
 * yields a CommandResult. A coroutine frame keeps such references, not copies, so the caller must
 * keep both objects alive until the body has finished.
 */
#pragma once

// Bodies of the commands that list, count, search and show stored mail.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> list_threads(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> list_threads_count(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> search_threads(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> search_threads_count(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> list_messages(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> list_thread_messages(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> get_message(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
