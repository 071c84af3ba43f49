#pragma once

// The page's settings file, "ui-config.json": read whole and stored member
// by member.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> ui_config_get(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> ui_config_set(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
