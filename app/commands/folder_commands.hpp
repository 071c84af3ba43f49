#pragma once

// Bodies of the folder commands: list, counts, statistics, roles, marking a
// folder read or unread, and creating, renaming and deleting folders.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> list_folders(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> folder_unread_counts(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> folder_stats(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> set_folder_mapping(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> mark_folder_read(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> mark_folder_unread(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> create_folder(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> rename_folder(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> delete_folder(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
