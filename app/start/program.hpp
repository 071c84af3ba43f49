#pragma once

// The whole run of the desktop program, from process start to the exit
// code: the display and the running instance of this session first, then
// the data directory and its lock, then the framework's event loop with the
// start-up sequence as its first step.

namespace orvan::start {

// "--automation" (test builds only): WebKitWebDriver drives the program.
inline constexpr const char* kAutomationArgument = "--automation";

int run_program(int argc, char** argv);

} // namespace orvan::start
