#pragma once

// The update commands of the settings page: whether a newer version exists,
// and the update itself, whose progress and outcome reach the pages as the
// events "update-progress" and "update-result".

#include "commands/command_table.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <memory>

namespace orvan::commands {

// After a successful update the application is asked to end this long after
// the answer, so that the page can show the outcome first.
inline constexpr std::chrono::milliseconds kExitAfterUpdateDelay{1200};

// The body of the short-lived thread started after a successful update:
// waits, then asks the shell to end the event loop with code 0 (the start-up
// code then starts the new program, updater/restart.hpp). When the request
// cannot reach the loop the process ends at once with code 0; the new
// program is in place and runs at the next start.
void exit_after_update(std::shared_ptr<shell::Shell> shell);

} // namespace orvan::commands

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> check_update(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> perform_update(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
