#pragma once

// The message flag, move and copy commands.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> set_message_flags(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> move_message(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> copy_message(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
