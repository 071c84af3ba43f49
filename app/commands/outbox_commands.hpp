#pragma once

// Composing, the outbox and drafts: the bodies of their commands, and the
// start of the outbox timer.

#include "commands/command_table.hpp"

namespace orvan::commands {
class AppState;
}

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> send_mail(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> schedule_send(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> save_draft(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> process_outbox(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> get_outbox_item(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> list_outbox(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> list_outbox_count(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> cancel_outbox_item(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> retry_outbox_item(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies

namespace orvan::commands {

// Starts the outbox timer once for the process, on the commands' runtime:
// every minute, once the core is open, the due items of every enabled
// account are sent. The desktop shell calls it at start-up in every mode.
void start_outbox_timer(AppState& state);

} // namespace orvan::commands
