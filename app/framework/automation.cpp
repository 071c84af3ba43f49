/*
 * Gives a WebDriver session one of the program's own windows to drive. enable_automation listens
 * for a session to start; that handler names the application and connects a second one, which
 * finds or builds the window and returns its view. The Framework passes through both signals as a
 * raw pointer, so it must outlive the web context's sessions.
 */
#include "framework/automation.hpp"

#include "framework/framework.hpp"

namespace orvan::framework {

namespace {

// The window the driver gets: "main" when it exists, else the first one,
// else a new window showing the main page.
WebKitWebView* view_for_driver(Framework& framework) {
    Window* window = framework.find_window("main");
    if (!window) {
        auto all = framework.windows();
        window = all.empty() ? nullptr : all.front();
    }
    if (!window) {
        WindowOptions options;
        options.label = "main";
        options.page = "index.html";
        options.title = "Orvan";
        options.size = {1280, 800};
        auto built = framework.build_window(std::move(options));
        if (!built)
            return nullptr;
        window = *built;
    }
    window->present();
    return window->web_view();
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer framework) {
    return view_for_driver(*static_cast<Framework*>(framework));
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                           gpointer framework) {
    auto* self = static_cast<Framework*>(framework);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Orvan");
    webkit_automation_session_set_application_info(session, info);
    // The session holds its own reference, so the one made here is given up.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

} // namespace

void enable_automation(Framework& framework) {
    // Must be connected before a session starts, or that session gets no create-web-view handler.
    g_signal_connect(framework.web_context(), "automation-started",
                     G_CALLBACK(on_automation_started), &framework);
}

} // namespace orvan::framework
