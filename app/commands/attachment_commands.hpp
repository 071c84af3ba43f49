#pragma once

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

// Attachments on demand: their bytes, saving them, listing them again.
asio::awaitable<CommandResult> download_attachment(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> get_attachment_bytes(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> refresh_attachments(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
