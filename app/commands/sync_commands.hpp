#pragma once

// The synchronisation commands: one account, several in turn with the
// fetch-progress window, and a cancel request.

#include "commands/command_table.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvan::commands {

inline constexpr const char* kSyncWindowLabel = "syncwin";

// The fetch-progress window as sync_all_sequential builds it.
shell::WindowSpec sync_window_spec(const std::filesystem::path& data_dir);

// What names an account in the failure summary: its address, or
// "账号 {id}" when it has none (or is not among the accounts).
std::string sync_failure_label(std::int64_t account_id, const std::string& email);

} // namespace orvan::commands

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> sync_account(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> sync_all_sequential(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
