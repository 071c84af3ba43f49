#pragma once

// WebKit automation for WebKitWebDriver, in test builds only: the driver
// starts the program with --automation and asks it for a browsing context,
// which is the program's own window (so the pages run with the bridge and
// the grants they have in use).

namespace orvan::framework {

class Framework;

// Connects the context's automation signals. The framework's views are then
// all built controlled by automation.
void enable_automation(Framework& framework);

} // namespace orvan::framework
