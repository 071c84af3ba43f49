#pragma once

// The commands that bring the program's windows up: the end of the start,
// when the main page has its first data.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

inline constexpr const char* kReaderWindowLabel = "reader-win";
inline constexpr int kReaderMinWidth = 480;
inline constexpr int kReaderMinHeight = 360;
inline constexpr int kReaderMaxSide = 16384;

// Writes "main_window_ready" to the boot log, tells the pages, closes the
// splash window and shows and focuses the main window; every step's failure
// is ignored and the answer is always null. It may run more than once.
asio::awaitable<CommandResult> main_window_ready(CommandContext& ctx, const Args& args);

// Shows the message in the one reader window: a new window (at least
// 480 x 360, centred over the main window) whose page opens it, or the open
// one brought forward with "reader-win-load" and the id sent to every window.
asio::awaitable<CommandResult> open_reader_window(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
