#pragma once

// The program commands the framework's tests and its host program offer
// the test pages: echo (on the main thread and from a worker), count, fail.

#include "commands/command_table.hpp"

namespace orvan::framework::testing {

const commands::CommandTable& test_command_table();

// Calls of "test_count" so far.
int counted_calls();

} // namespace orvan::framework::testing
