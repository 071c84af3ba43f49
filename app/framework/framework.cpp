/*
 * Runs one GTK application and ties its labelled web view windows to the page scheme, the command
 * bridge and the event system. create() checks the configuration and opens the display, run()
 * enters the loop, and the first activation calls start(), which makes the web context and then
 * hands over to the program's start-up hook. Calls from pages go through the bridge to the
 * commands object; events go back through emit() or emit_each() to deliver(), which runs on the
 * main thread. The window, manager and kept-payload maps carry no lock, so they belong to that
 * thread alone.
 */
#include "framework/framework.hpp"

#include "framework/automation.hpp"
#include "framework/framework_commands.hpp"
#include "framework/page_scheme.hpp"
#include "framework/render_node.hpp"
#include "framework/web_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace orvan::framework {

namespace {

constexpr std::size_t kMaxEventName = 128;

// Runs when the application's "show-main" action is activated, as by a click on a desktop
// notification from notify(). The pointer is the Framework that the constructor passed when
// connecting.
void show_main_action(GSimpleAction*, GVariant*, gpointer framework) {
    static_cast<Framework*>(framework)->show_main_window();
}

} // namespace

// The ranges are spelled out in ASCII, so the answer doesn't depend on the locale. A name of 128
// bytes passes, one of 129 or an empty one fails.
bool is_valid_event_name(std::string_view event) {
    return !event.empty() && event.size() <= kMaxEventName &&
           std::all_of(event.begin(), event.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == ':' || c == '/';
           });
}

// The order matters: the configuration is checked before GTK is touched, and the allowed backends
// and GDK_GL must be set before gtk_init_check() opens the display, as they have no effect on a
// display already open.
std::expected<std::unique_ptr<Framework>, std::string> Framework::create(FrameworkConfig config) {
    if (!config.pages)
        return std::unexpected("no pages to serve");
    if (config.automation && !kTestBuild)
        return std::unexpected("--automation is only available in test builds");
    // gtk_application_new() gives no usable application for a malformed id, so it is turned into
    // an ordinary error here.
    if (!g_application_id_is_valid(config.application_id.c_str()))
        return std::unexpected("not an application id: " + config.application_id);
    // Windows are placed by position, which only X11 allows: take X11
    // (XWayland under Wayland) whenever the session offers it.
    gdk_set_allowed_backends("x11,*");
    // GTK opens GL at the display's start to choose its visuals, which
    // without a GPU loads Mesa's software rasteriser and LLVM (21 MB, eight
    // threads); no widget of the program draws with GL, and views painting
    // on the CPU hand over plain images.
    const bool gpu = has_gpu_render_node();
    // FALSE keeps a GDK_GL value that is already in the environment.
    if (views_paint_on_cpu(gpu, config.automation))
        g_setenv("GDK_GL", "disable", FALSE);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open the display: Orvan needs a graphical session (DISPLAY "
                               "or WAYLAND_DISPLAY)");
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<Framework>(new Framework(std::move(config), gpu));
}

// Relies on create() having checked that config.pages is not null, since it is dereferenced here.
// The bridge's callback looks up commands_ at each call, so the commands object is built before
// the bridge and, by member order, destroyed after it.
Framework::Framework(FrameworkConfig config, bool gpu) : config_(std::move(config)), gpu_(gpu) {
    app_ = gtk_application_new(config_.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(&Framework::on_activate), this);
    GSimpleAction* show_main = g_simple_action_new("show-main", nullptr);
    g_signal_connect(show_main, "activate", G_CALLBACK(show_main_action), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(show_main));
    // The action map holds its own reference, so the one from g_simple_action_new() is released.
    g_object_unref(show_main);

    scheme_ = std::make_unique<PageScheme>(*config_.pages, config_.policy);
    commands_ = std::make_unique<FrameworkCommands>(*this);
    bridge_ = std::make_unique<Bridge>(
        main_, [this](commands::Call call) { commands_->run(std::move(call)); },
        config_.max_call_bytes);
}

// Repeats the clean-up at the end of run() for a framework that never ran; after a run both maps
// are already empty. Unbinding comes first, while the managers and their views still exist. As
// main_ is closed in both places, its close() must accept a second call.
Framework::~Framework() {
    for (auto& [window, manager] : managers_)
        bridge_->unbind(manager.get());
    windows_.clear();
    managers_.clear();
    main_->close();
    g_signal_handlers_disconnect_by_data(app_, this);
    g_object_unref(app_);
}

bool Framework::activate_running_instance() {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        // No session bus: this process runs on its own.
        g_error_free(error);
        return false;
    }
    // False means this process is now the primary instance and should go on to run().
    if (!g_application_get_is_remote(G_APPLICATION(app_)))
        return false;
    // Running a remote application activates the primary one and waits
    // until the request has left.
    char name[] = "orvan";
    char* argv[] = {name, nullptr};
    g_application_run(G_APPLICATION(app_), 1, argv);
    return true;
}

void Framework::set_dispatcher(Bridge::Route dispatch, asio::any_io_executor readers) {
    bridge_->set_program_route(std::move(dispatch), std::move(readers));
}

void Framework::set_data_dir(std::filesystem::path data_dir) {
    config_.data_dir = std::move(data_dir);
}

// Windows and managers are torn down here, not left to the destructor, so that none outlives the
// loop.
int Framework::run() {
    // The program's own options are not GTK's: they stay out of its parser.
    char name[] = "orvan";
    char* argv[] = {name, nullptr};
    const int status = g_application_run(G_APPLICATION(app_), 1, argv);
    for (auto& [window, manager] : managers_)
        bridge_->unbind(manager.get());
    windows_.clear();
    managers_.clear();
    main_->close();
    // Once start() has been entered, exit_code_ decides: a failed start gives 101 even if
    // GApplication itself reports 0. Without an activation in this process only GApplication's
    // status is known.
    return started_ ? exit_code_ : status;
}

// Both the write and the quit are posted, so exit_code_ is only touched on the main thread.
void Framework::request_exit(int code) {
    main_->post([this, code] {
        exit_code_ = code;
        g_application_quit(G_APPLICATION(app_));
    });
}

// GApplication emits "activate" for this process's own start and again when a later start is
// forwarded to it; started_ tells the two apart.
void Framework::on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Framework*>(data);
    if (!self->started_) {
        self->start();
        return;
    }
    if (self->config_.on_second_start)
        self->config_.on_second_start(*self);
    else
        self->show_main_window();
}

void Framework::start() {
    started_ = true;
    // Windows come and go, and the main one hides: only an exit request
    // ends the program.
    g_application_hold(G_APPLICATION(app_));
    // Only asks the loop to quit; each caller must return at once, and run() then hands out the
    // exit code.
    auto fail = [this](const std::string& text) {
        std::fprintf(stderr, "Orvan: %s\n", text.c_str());
        exit_code_ = kStartFailedExitCode;
        g_application_quit(G_APPLICATION(app_));
    };
    if (config_.data_dir.empty())
        return fail("no data folder for the web views");
    WebContextOptions options;
    options.data_dir = config_.data_dir;
    options.test_build = kTestBuild;
    options.automation = config_.automation;
    options.gpu = gpu_;
    auto web = WebContext::create(options, *scheme_);
    if (!web)
        return fail(web.error());
    // Has to be set before the start-up hook runs, because build_window() refuses to work without
    // a web context.
    web_ = std::move(*web);
    if (config_.automation)
        enable_automation(*this);
    if (config_.on_startup) {
        if (auto started = config_.on_startup(*this); !started)
            return fail(started.error());
    }
}

WebKitWebContext* Framework::web_context() const {
    return web_ ? web_->get() : nullptr;
}

namespace {

// The length is passed because a string_view need not end in a zero byte. Empty text is valid
// UTF-8 but fails as JSON.
bool is_json_text(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
           nlohmann::json::accept(text);
}

std::string not_json(std::string_view event) {
    return "the payload of " + std::string(event) + " is not JSON";
}

} // namespace

// Name and payload are checked on the calling thread so the caller gets the error directly. The
// views are copied into strings because the delivery may run after the caller's buffers are gone.
// Success doesn't mean that a window was listening.
std::expected<void, std::string> Framework::emit(std::string_view event,
                                                 std::string_view payload_json,
                                                 std::optional<std::string_view> label) {
    if (!is_valid_event_name(event))
        return std::unexpected("not a valid event name: " + std::string(event.substr(0, 64)));
    if (!is_json_text(payload_json))
        return std::unexpected(not_json(event));
    std::optional<std::string> target;
    if (label)
        target.emplace(*label);
    // From the main thread at once: an event a page emits reaches the other
    // pages before the page hears that its emit is done, as its answer now
    // leaves at once too.
    main_->run_or_post([this, event = std::string(event),
                        payloads = std::vector<std::string>{std::string(payload_json)},
                        target = std::move(target)] { deliver(event, payloads, target); });
    return {};
}

std::expected<void, std::string> Framework::emit_each(std::string_view event,
                                                      std::span<const std::string> payloads_json) {
    if (!is_valid_event_name(event))
        return std::unexpected("not a valid event name: " + std::string(event.substr(0, 64)));
    // Starts as success and keeps the first error. With three payloads of which the second is not
    // JSON, the first and third are still delivered together and the caller gets the error.
    std::expected<void, std::string> outcome;
    std::vector<std::string> payloads;
    payloads.reserve(payloads_json.size());
    for (const std::string& payload : payloads_json) {
        if (is_json_text(payload))
            payloads.push_back(payload);
        else if (outcome)
            outcome = std::unexpected(not_json(event));
    }
    if (!payloads.empty())
        main_->run_or_post([this, event = std::string(event), payloads = std::move(payloads)] {
            deliver(event, payloads, std::nullopt);
        });
    return outcome;
}

// Asking again for an event already kept leaves its payloads untouched.
void Framework::keep_for_late_listeners(std::string event) {
    kept_.try_emplace(std::move(event));
}

void Framework::stop_keeping(std::string_view event) {
    if (auto it = kept_.find(event); it != kept_.end())
        kept_.erase(it);
}

// The page's address is checked as in deliver(), so kept payloads don't reach a window that shows
// something other than an app page.
void Framework::replay_kept(Window& window, std::string_view event) {
    auto it = kept_.find(event);
    if (it == kept_.end() || it->second.empty() || !is_app_page_uri(window.uri()))
        return;
    const std::vector<std::string_view> payloads(it->second.begin(), it->second.end());
    Bridge::deliver_events(window.web_view(), event, payloads);
}

void Framework::deliver(const std::string& event, const std::vector<std::string>& payloads,
                        const std::optional<std::string>& label) {
    // Kept only when sent to every window: a page that listens later would
    // have heard it.
    if (auto it = kept_.find(event); it != kept_.end() && !label) {
        auto& kept = it->second;
        // Skips payloads that would be dropped again at once: of 40 new ones, from is 8 and only
        // the last 32 are copied.
        const std::size_t from =
            payloads.size() > kKeptPayloads ? payloads.size() - kKeptPayloads : 0;
        kept.insert(kept.end(), payloads.begin() + static_cast<std::ptrdiff_t>(from),
                    payloads.end());
        // Drops the oldest first: 10 kept and 30 new make 40, so 8 old ones go and 2 old and 30
        // new remain.
        while (kept.size() > kKeptPayloads)
            kept.pop_front();
    }
    std::vector<std::string_view> texts;
    for (auto& [name, window] : windows_) {
        if (label && name != *label)
            continue;
        if (!window->listens(event) || !is_app_page_uri(window->uri()))
            continue;
        // Filled for the first window that qualifies and reused for the rest, so an event nobody
        // hears costs no list.
        if (texts.empty())
            texts.assign(payloads.begin(), payloads.end());
        Bridge::deliver_events(window->web_view(), event, texts);
    }
}

std::expected<Window*, std::string> Framework::build_window(WindowOptions options) {
    if (!web_)
        return std::unexpected("the framework has not started");
    if (options.label.empty())
        return std::unexpected("a window needs a label");
    if (windows_.contains(options.label))
        return std::unexpected("a window labelled \"" + options.label + "\" already exists");
    if (!options.navigation_check)
        options.navigation_check = default_check_;
    // Made before the view, which is created with it, and before options is moved into the window;
    // after that move the label is read from built.
    auto manager = bridge_->content_manager_for(options.label);
    // No window has the empty label.
    Window* sharing = find_window(options.share_web_process_with);
    WebKitWebView* view = web_->create_view(manager.get(), sharing ? sharing->web_view() : nullptr);
    Window::Hooks hooks;
    // Lets a destroyed window remove itself from both maps, which frees its label for a new
    // window.
    hooks.destroyed = [this](Window& window) { forget(window); };
    auto window = std::make_unique<Window>(std::move(options), view, std::move(hooks));
    auto* built = window.get();
    bridge_->bind(manager.get(), built->web_view());
    if (config_.automation) {
        // The driver closes its browsing contexts through the view.
        g_signal_connect(built->web_view(), "close",
                         G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                             static_cast<Window*>(window)->destroy();
                         }),
                         built);
    }
    managers_.emplace(built, std::move(manager));
    windows_.emplace(built->label(), std::move(window));
    return built;
}

// The manager is unbound before its reference is released. Erasing from windows_ destroys the
// Window, so the reference is dead afterwards and that step must stay last. The address comparison
// makes sure that only this very window is removed, not another under the same label.
void Framework::forget(Window& window) {
    if (auto it = managers_.find(&window); it != managers_.end()) {
        bridge_->unbind(it->second.get());
        managers_.erase(it);
    }
    if (auto it = windows_.find(window.label());
        it != windows_.end() && it->second.get() == &window)
        windows_.erase(it);
}

Window* Framework::find_window(std::string_view label) {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Ordered by label, as the map is. The pointers are borrowed and end with their windows.
std::vector<Window*> Framework::windows() {
    std::vector<Window*> all;
    for (auto& [label, window] : windows_)
        all.push_back(window.get());
    return all;
}

std::vector<Monitor> Framework::monitors() const {
    std::vector<Monitor> list;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        // GDK reports geometry in application pixels, so position and size are multiplied by the
        // scale: 1280x720 at x 1280 with scale 2 becomes 2560x1440 at x 2560.
        list.push_back(
            {area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale});
    }
    return list;
}

void Framework::show_main_window() {
    if (Window* main = find_window("main")) {
        main->show();
        main->restore();
        main->present();
    }
}

// Read when a window is built, so windows that already exist keep the check they have.
void Framework::set_default_navigation_check(NavigationCheck check) {
    default_check_ = std::move(check);
}

void Framework::set_notification_icon(std::filesystem::path picture) {
    notification_icon_ = std::move(picture);
}

void Framework::notify(const std::string& title, const std::string& body) {
    if (config_.notify) {
        config_.notify(*this, title, body);
        return;
    }
    GNotification* notification = g_notification_new(title.c_str());
    g_notification_set_body(notification, body.c_str());
    // The "app." prefix addresses the application's own actions; the rest must match the name
    // registered in the constructor.
    g_notification_set_default_action(notification, "app.show-main");
    if (!notification_icon_.empty()) {
        GFile* file = g_file_new_for_path(notification_icon_.c_str());
        GIcon* icon = g_file_icon_new(file);
        g_notification_set_icon(notification, icon);
        g_object_unref(icon);
        g_object_unref(file);
    }
    // Without an id, a new notification doesn't replace an earlier one and cannot be withdrawn
    // later.
    g_application_send_notification(G_APPLICATION(app_), nullptr, notification);
    g_object_unref(notification);
}

} // namespace orvan::framework
