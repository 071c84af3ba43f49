#pragma once

// The bodies of the connection tests, the change of an account's secret and
// the proxy test.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> test_connection(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> update_account_secret(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> proxy_config_test(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
