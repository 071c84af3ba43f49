#pragma once

// What a window of the program may navigate to: its top frame shows only the
// program's own pages, a message frame only the document the page writes into
// it. Everything else is refused, a link the user clicked in a message
// included, and the window that tried hears of it ("external-nav-blocked"
// with the address), so that its page can offer to open the link outside
// the program after the user confirms. Nothing leaves the program from here.

#include "framework/window.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace orvan::shell {

inline constexpr const char* kNavigationBlockedEvent = "external-nav-blocked";

enum class NavigationVerdict {
    Load,
    Refuse,
};

NavigationVerdict judge_navigation(const framework::NavigationRequest& request);

struct NavigationGuardHooks {
    // Sends an event (JSON payload) to the window of this label only: the
    // window whose page asked for the navigation. A link clicked in the
    // reader window must not open the main window's link dialog as well.
    std::function<void(std::string_view event, const std::string& payload,
                       std::string_view window_label)>
        emit;
};

// Loads (true) what judge_navigation lets load; announces the rest to the
// window that asked.
bool act_on_navigation(const NavigationGuardHooks& hooks, std::string_view window_label,
                       const framework::NavigationRequest& request);

// The navigation check of every window.
framework::NavigationCheck navigation_guard(NavigationGuardHooks hooks);

} // namespace orvan::shell
