#pragma once

// The framework's own page-callable commands (names with ":"): events,
// window actions on the calling window, the version and notifications.
// They are granted to the windows "main", "reader-win", "splash" and
// "syncwin" only, by exact label; any other window (the unlock window
// among them) is answered "not allowed: <name>" and nothing runs. The
// program's own commands do not pass here.

#include "commands/dispatcher.hpp"

#include <string_view>

namespace orvan::framework {

class Framework;

bool framework_commands_granted(std::string_view window_label);

class FrameworkCommands {
public:
    explicit FrameworkCommands(Framework& framework) : framework_(framework) {}

    // Main thread. Answers the call before it returns.
    void run(commands::Call call);

private:
    Framework& framework_;
};

} // namespace orvan::framework
