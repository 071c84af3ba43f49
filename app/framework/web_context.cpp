#include "framework/web_context.hpp"

#include "framework/render_node.hpp"

#include <glib/gstdio.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

namespace orvan::framework {

namespace {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected("cannot create " + folder.string() + ": " + error.message());
    // Also when it existed with a wider mode: local storage holds the pages'
    // settings.
    if (g_chmod(folder.c_str(), 0700) != 0)
        return std::unexpected("cannot protect " + folder.string());
    return {};
}

// Sets (or, given nothing, removes) an environment variable, and puts it
// back as it was.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* before = g_getenv(name_))
            before_ = before;
        if (value)
            g_setenv(name_, value, TRUE);
        else
            g_unsetenv(name_);
    }
    ~ScopedVariable() {
        if (before_)
            g_setenv(name_, before_->c_str(), TRUE);
        else
            g_unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

// Points libglvnd's EGL at a folder with no vendor in it while the web
// context is made. The context asks for an EGL display then, and remembers
// the answer for the web processes it starts later. With
// WEBKIT_DISABLE_COMPOSITING_MODE set it skips that question and asks it
// when the first page loads instead, outside this scope: Mesa and LLVM were
// loaded after all (43 MB resident, 8 MB of it this process's own). The
// variable is hidden from the context as well, so that it asks now; the
// views paint on the CPU either way, and the web processes still see it.
class HiddenEglVendors {
public:
    explicit HiddenEglVendors(const std::filesystem::path& empty_folder)
        : vendors_("__EGL_VENDOR_LIBRARY_DIRS", empty_folder.c_str()),
          compositing_("WEBKIT_DISABLE_COMPOSITING_MODE", nullptr) {}

private:
    ScopedVariable vendors_;
    ScopedVariable compositing_;
};

// The inspector server of WebKit starts with the web context when these are
// set; only a test build keeps them.
void prepare_inspector_environment(bool test_build) {
    if (!test_build) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
        return;
    }
    const char* port_text = g_getenv("ORVAN_CDP_PORT");
    if (!port_text || g_getenv("WEBKIT_INSPECTOR_SERVER"))
        return;
    if (const auto port = parse_inspector_port(port_text))
        g_setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(*port)).c_str(), TRUE);
}

} // namespace

std::optional<std::uint16_t> parse_inspector_port(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<std::unique_ptr<WebContext>, std::string>
WebContext::create(const WebContextOptions& options, PageScheme& scheme) {
    const auto folder = options.data_dir / "webview";
    if (auto made = make_private_folder(folder); !made)
        return std::unexpected(made.error());
    if (auto made = make_private_folder(folder / "cache"); !made)
        return std::unexpected(made.error());
    prepare_inspector_environment(options.test_build);

    std::unique_ptr<WebContext> web(new WebContext());
    web->options_ = options;
    if (!web->options_.gpu)
        web->options_.gpu = has_gpu_render_node();
    web->console_to_stdout_ = options.test_build && g_getenv("ORVAN_WEBVIEW_CONSOLE") != nullptr;
    GObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folder.c_str(),
                     "base-cache-directory", (folder / "cache").c_str(), nullptr)));
    {
        // The context opens an EGL display in this process to learn how the
        // web processes may hand over their frames; without a GPU that loads
        // Mesa's software rasteriser and LLVM (21 MB, eight threads) for
        // nothing when the views paint on the CPU. Offering EGL no vendor
        // while the context is made leaves this process without GL; the
        // web processes, started later, still get the system's EGL.
        std::optional<HiddenEglVendors> hidden;
        if (views_paint_on_cpu(*web->options_.gpu, options.automation))
            hidden.emplace(folder / "no-egl-vendors");
        web->context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    }
    auto* context = web->context_.get();
    // Pages come from memory; the browser's page and memory caches only cost.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    scheme.register_on(context);
    if (options.automation)
        webkit_web_context_set_automation_allowed(context, TRUE);
    return web;
}

WebKitWebView* WebContext::create_view(WebKitUserContentManager* content,
                                       WebKitWebView* related) const {
    // A related view takes the context and the automation flag of the view it
    // is related to (both the same as here) and may not be given them; its
    // own content manager keeps the bridge's window label apart.
    auto* view = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", content, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                               "user-content-manager", content, "is-controlled-by-automation",
                               options_.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, options_.test_build);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout_);
    // The compositor draws with GL, which without a GPU is a software
    // rasteriser: a window's page then appeared well after the window (under
    // Xvfb 0.35 s after a small window mapped against 0.08 s without the
    // compositor, seconds on a busy machine, the start windows showing only
    // their background meanwhile). There the views paint on the CPU, except
    // under a test's WebDriver: WebKit takes the driver's screenshots from
    // the compositor's surface, and crashed on a view without one.
    if (views_paint_on_cpu(*options_.gpu, options_.automation))
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return view;
}

} // namespace orvan::framework
