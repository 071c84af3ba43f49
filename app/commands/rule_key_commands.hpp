/*
 * Declares one coroutine per command, all with the same signature, so that callers can treat them
 * alike. Both parameters are references, and a coroutine frame keeps only the reference, so the
 * context and the arguments must outlive the whole awaited call, including the time it is
 * suspended.
 */
#pragma once

// The bodies of the mail-rule and OpenPGP key commands.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> rules_list(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> rules_create(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> rules_update(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> rules_toggle(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> rules_delete(CommandContext& ctx, const Args& args);

asio::awaitable<CommandResult> pgp_list_keys(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> pgp_generate_keypair(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> pgp_import_public_key(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> pgp_export_public_key(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> pgp_delete_key(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
