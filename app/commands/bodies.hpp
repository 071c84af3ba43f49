#pragma once

// The command bodies the table points to, one declaration per command, in
// the order of the table's topics. Each adapts the typed arguments to the
// core's operation and shapes the answer.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

// Accounts and the proxy setting.
asio::awaitable<CommandResult> add_account(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> list_accounts(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> delete_account(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> proxy_config_get(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> proxy_config_set(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> proxy_status(CommandContext& ctx, const Args& args);

// Synchronisation.
CommandResult cancel_sync_cmd(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
