#pragma once

// The command bodies the table points to, one declaration per command, in
// the order of the table's topics. Each adapts the typed arguments to the
// core's operation and shapes the answer.

#include "commands/command_table.hpp"

namespace orvan::commands::bodies {

// Synchronisation.
CommandResult cancel_sync_cmd(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies
