#pragma once

// What the main page shows about where the data lives, and the relay of
// the reader window's events to the other windows.

#include "commands/command_table.hpp"

#include <string_view>

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> app_info(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> reader_emit(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies

namespace orvan::commands {

inline constexpr std::string_view kReaderWinCompose = "reader-win-compose";
inline constexpr std::string_view kReaderChanged = "orvan-reader-changed";
inline constexpr std::string_view kEmitFailedPrefix = "事件广播失败: ";
// The schema number the application info reports; not the database's own.
inline constexpr int kApiSchemaVersion = 1;

} // namespace orvan::commands
