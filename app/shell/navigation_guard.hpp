#pragma once

// What a window of the program may navigate to: its top frame shows only the
// program's own pages. A link to an https site that the user clicked goes to
// the desktop's browser instead; anything else is refused and the pages hear
// of it ("external-nav-blocked" with the address), so that one can offer to
// open it outside the program.

#include "framework/window.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace orvan::shell {

inline constexpr const char* kNavigationBlockedEvent = "external-nav-blocked";

enum class NavigationVerdict {
    Load,
    OpenInBrowser,
    Refuse,
};

NavigationVerdict judge_navigation(const framework::NavigationRequest& request);

struct NavigationGuardHooks {
    // Hands an https address to the desktop's browser.
    std::function<void(const std::string& uri)> open_in_browser;
    // Sends an event (JSON payload) to every window.
    std::function<void(std::string_view event, const std::string& payload)> emit;
};

// Loads (true) what judge_navigation lets load and acts on the rest: hands
// the address to the browser, or announces the refusal.
bool act_on_navigation(const NavigationGuardHooks& hooks,
                       const framework::NavigationRequest& request);

// The navigation check of every window.
framework::NavigationCheck navigation_guard(NavigationGuardHooks hooks);

} // namespace orvan::shell
