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
    const bool https = uri.starts_with("https://");
    // Only what the user asked for leaves the program: a script or a redirect
    // cannot send the user's browser anywhere.
    const bool asked_by_user = request.user_gesture && !request.redirect;
    if (request.new_window)
        return https && asked_by_user ? NavigationVerdict::OpenInBrowser
                                      : NavigationVerdict::Refuse;
    if (framework::is_app_page_uri(uri))
        return NavigationVerdict::Load;
    if (request.main_frame_document)
        return NavigationVerdict::Refuse;
    if (is_frame_document(uri) && !request.redirect)
        return NavigationVerdict::Load;
    if (https && asked_by_user)
        return NavigationVerdict::OpenInBrowser;
    return NavigationVerdict::Refuse;
}

bool act_on_navigation(const NavigationGuardHooks& hooks,
                       const framework::NavigationRequest& request) {
    switch (judge_navigation(request)) {
    case NavigationVerdict::Load:
        return true;
    case NavigationVerdict::OpenInBrowser:
        if (hooks.open_in_browser)
            hooks.open_in_browser(request.uri);
        return false;
    case NavigationVerdict::Refuse:
        break;
    }
    if (hooks.emit)
        hooks.emit(kNavigationBlockedEvent,
                   nlohmann::json(request.uri).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace));
    return false;
}

framework::NavigationCheck navigation_guard(NavigationGuardHooks hooks) {
    return [hooks = std::move(hooks)](framework::Window&,
                                      const framework::NavigationRequest& request) {
        return act_on_navigation(hooks, request);
    };
}

} // namespace orvan::shell
