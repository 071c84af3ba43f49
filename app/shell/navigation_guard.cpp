#include "shell/navigation_guard.hpp"

#include "framework/page_files.hpp"

#include <nlohmann/json.hpp>

namespace orvan::shell {

namespace {

// Documents a frame of a page may hold (the message view's sandboxed frame);
// the top frame never keeps one: its response is refused. WebKit does not say
// which frame navigates, and about:blank has no response to refuse, so it is
// refused for frames too: an empty frame needs no navigation.
bool is_frame_document(std::string_view uri) {
    return uri == "about:srcdoc" || uri.starts_with("data:");
}

} // namespace

NavigationVerdict judge_navigation(const framework::NavigationRequest& request) {
    const std::string_view uri = request.uri;
    // No window is ever opened: a link that asks for one (a middle click, a
    // target, window.open) is refused and announced like any other.
    if (request.new_window)
        return NavigationVerdict::Refuse;
    if (framework::is_app_page_uri(uri))
        return NavigationVerdict::Load;
    if (request.main_frame_document)
        return NavigationVerdict::Refuse;
    if (is_frame_document(uri) && !request.redirect)
        return NavigationVerdict::Load;
    // A link in a message, clicked or not: the page asks the user first.
    return NavigationVerdict::Refuse;
}

bool act_on_navigation(const NavigationGuardHooks& hooks, std::string_view window_label,
                       const framework::NavigationRequest& request) {
    if (judge_navigation(request) == NavigationVerdict::Load)
        return true;
    if (hooks.emit)
        hooks.emit(kNavigationBlockedEvent,
                   nlohmann::json(request.uri).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace),
                   window_label);
    return false;
}

framework::NavigationCheck navigation_guard(NavigationGuardHooks hooks) {
    return [hooks = std::move(hooks)](framework::Window& window,
                                      const framework::NavigationRequest& request) {
        return act_on_navigation(hooks, window.label(), request);
    };
}

} // namespace orvan::shell
