#pragma once

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

// Remote images and attachments on demand.
asio::awaitable<CommandResult> fetch_remote_image(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
