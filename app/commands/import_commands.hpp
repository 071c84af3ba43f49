#pragma once

// Body of the .eml import command.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> import_emls(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
