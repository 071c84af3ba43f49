#pragma once

// The commands that bring the program's windows up: the end of the start,
// when the main page has its first data.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

// Writes "main_window_ready" to the boot log, tells the pages, closes the
// splash window and shows and focuses the main window; every step's failure
// is ignored and the answer is always null. It may run more than once.
asio::awaitable<CommandResult> main_window_ready(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
