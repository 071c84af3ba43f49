#pragma once

// The command bodies the table points to, one declaration per command, in
// the order of the table's topics. Each adapts the typed arguments to the
// core's operation and shapes the answer.

#include "commands/command_table.hpp"

#include <cstdint>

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

// File dialogs.
inline constexpr std::uintmax_t kMaxAttachmentFileBytes = 26'214'400; // 25 MiB, inclusive
asio::awaitable<CommandResult> pick_attachment_files(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> pick_eml_files(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> directory_pick_path(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> attachment_save_path(CommandContext& ctx, const Args& args);

// Windows, tray, links, the files the user chose and the pages' logs.
CommandResult set_tray_language(CommandContext& ctx, const Args& args);
CommandResult write_text_file(CommandContext& ctx, const Args& args);
CommandResult read_text_file(CommandContext& ctx, const Args& args);
CommandResult resolve_unique_path(CommandContext& ctx, const Args& args);
CommandResult open_external(CommandContext& ctx, const Args& args);
CommandResult hide_sync_window(CommandContext& ctx, const Args& args);
CommandResult write_error_log(CommandContext& ctx, const Args& args);
CommandResult splash_ready(CommandContext& ctx, const Args& args);
CommandResult boot_marker(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies

namespace orvan::commands {
// "en", "zh-TW" (also "zh_TW", "zh-HK", "zh_HK") or "zh" for anything else.
std::string tray_language_for(std::string_view lang);
// The name resolve_unique_path starts from, or why there is none.
std::expected<std::string, std::string> clean_file_name(std::string_view filename);
} // namespace orvan::commands
