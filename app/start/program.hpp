#pragma once

// The whole run of the desktop program, from process start to the exit
// code: the display and the running instance of this session first, then
// the data directory and its lock, then the framework's event loop with the
// start-up sequence as its first step.

#include <string_view>

namespace orvan::start {

// "--automation" (test builds only): WebKitWebDriver drives the program.
inline constexpr const char* kAutomationArgument = "--automation";

// "--trust-ca=FILE" (test builds only): the certificates of FILE (PEM) are
// trusted beside the system's roots for this run.
inline constexpr std::string_view kTrustCaArgument = "--trust-ca=";

// "--images-from-loopback" (test builds only): remote images may come from
// loopback addresses too.
inline constexpr const char* kImagesFromLoopbackArgument = "--images-from-loopback";

// "--dialog-answers=FILE" (test builds only): file dialogs answer from FILE
// (see ScriptedDialogs) instead of asking the user.
inline constexpr std::string_view kDialogAnswersArgument = "--dialog-answers=";

int run_program(int argc, char** argv);

} // namespace orvan::start
