#pragma once

// The desktop framework of the program: one GTK application, windows by
// label each showing a page of the program in a web view, the orvan:// page
// scheme, the command bridge from the pages and events back to them.
//
// Threads: create() makes the calling thread the main thread; run() must be
// called there and runs the event loop until request_exit(). Windows are
// built, looked up and used on the main thread only. emit(), request_exit(),
// main_thread().post() and main_thread().call() may be called from any
// thread.
//
// A program starts it like this:
//
//   FrameworkConfig config;
//   config.version = "0.6.0";
//   config.data_dir = data_dir;            // web view data in <data_dir>/webview
//   config.pages = &embedded_pages();      // the linked pages library
//   config.on_startup = [&](Framework& fw) -> std::expected<void, std::string> {
//       auto splash = fw.build_window({.label = "splash", .page = "splash.html", ...});
//       if (!splash) return std::unexpected(splash.error());
//       return {};
//   };
//   auto framework = Framework::create(std::move(config));  // error: no display, …
//   if ((*framework)->activate_running_instance()) return 0; // another start runs
//   auto shell = std::make_shared<shell::GtkShell>(**framework);
//   commands::AppState state(data_dir, shell);
//   (*framework)->set_dispatcher([&state](commands::Call call) {
//       commands::dispatch(state, std::move(call));
//   }, state.runtime().blocking_pool().get_executor());
//   return (*framework)->run();

#include "commands/dispatcher.hpp"
#include "framework/bridge.hpp"
#include "framework/embedded_pages.hpp"
#include "framework/main_thread.hpp"
#include "framework/page_files.hpp"
#include "framework/window.hpp"

#include <gtk/gtk.h>

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::framework {

class PageScheme;
class WebContext;
class FrameworkCommands;

// The desktop's name of the program: a second start with the same id
// activates the running one instead of starting again.
inline constexpr std::string_view kApplicationId = "org.orvan.Orvan";

// Exit code when the framework cannot start (no web view data folder, the
// start-up hook failed).
inline constexpr int kStartFailedExitCode = 101;

// True in builds with the tests: developer extras, the remote inspector
// (ORVAN_CDP_PORT) and --automation exist only there.
#ifdef ORVAN_TEST_BUILD
inline constexpr bool kTestBuild = true;
#else
inline constexpr bool kTestBuild = false;
#endif

class Framework;

struct FrameworkConfig {
    std::string application_id = std::string(kApplicationId);
    // What "app:version" answers.
    std::string version;
    // The web views keep their data (local storage, caches) in
    // <data_dir>/webview, created 0700.
    std::filesystem::path data_dir;
    // The pages the scheme serves; must outlive the framework.
    const EmbeddedPages* pages = nullptr;
    // The policy of every page before the script hashes are added.
    std::string policy = std::string(kPagePolicy);
    // WebKit automation for WebKitWebDriver; refused unless kTestBuild.
    bool automation = false;
    // Calls larger than this (name and argument text) are refused.
    std::size_t max_call_bytes = kMaxCallBytes;
    // Run once on the main thread when the event loop is ready, before any
    // page can call. An error is written to stderr and ends the program with
    // kStartFailedExitCode.
    std::function<std::expected<void, std::string>(Framework&)> on_startup;
    // A second start of the program asked this one to come forward. Without
    // it the window "main" is shown and focused when it exists.
    std::function<void(Framework&)> on_second_start;
    // "notification:notify" from a page. Without it a desktop notification
    // is sent whose click shows and focuses the window "main".
    std::function<void(Framework&, const std::string& title, const std::string& body)> notify;
};

// A monitor's whole area in physical pixels.
struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale = 1;
};

class Framework {
public:
    // Opens the display (an error when there is none) and prepares the
    // application; nothing is shown yet.
    static std::expected<std::unique_ptr<Framework>, std::string> create(FrameworkConfig config);
    ~Framework();
    Framework(const Framework&) = delete;
    Framework& operator=(const Framework&) = delete;

    // Registers with the session; true when another process of the same id
    // runs, which has now been asked to come forward: this one should end.
    // run() registers by itself when this was not called.
    bool activate_running_instance();

    // Where calls of the program's commands (names without ":") go, with the
    // calling window's label; `readers` reads their large arguments (the
    // program's blocking pool). Set it before run().
    void set_dispatcher(Bridge::Route dispatch, asio::any_io_executor readers);

    // The folder of config().data_dir when it is known only after create()
    // (the program chooses it once it knows it is the running instance).
    // Before run().
    void set_data_dir(std::filesystem::path data_dir);

    // Runs the event loop until request_exit(); returns the exit code. Every
    // window is destroyed before it returns.
    int run();

    // Any thread. Ends the event loop with this exit code.
    void request_exit(int code);

    // Any thread. Delivers the event (payload: JSON text) to every window
    // whose page listens to it, or only to the window of that label, through
    // the pages' onEvent handler. Events of one thread arrive in the order
    // they were emitted. An error for an invalid name or payload text.
    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json,
                                          std::optional<std::string_view> label = std::nullopt);
    // Any thread. Delivers the event to every listening window once for each
    // payload, in their order, as that many emits would, but in one call per
    // window. A payload that is not JSON is left out and answers the error;
    // the others still go.
    std::expected<void, std::string> emit_each(std::string_view event,
                                               std::span<const std::string> payloads_json);

    // Main thread. The payloads of this event, emitted from now on, are kept
    // (the last kKeptPayloads) and handed to a page when it starts to listen
    // to it, after they were sent: a page that loads while the program is
    // busy still hears what happened before it could listen. stop_keeping()
    // drops them and keeps no more.
    void keep_for_late_listeners(std::string event);
    void stop_keeping(std::string_view event);
    // Main thread, as a page's window starts to listen to the event: hands
    // it the kept payloads, oldest first.
    void replay_kept(Window& window, std::string_view event);
    static constexpr std::size_t kKeptPayloads = 32;

    MainThread& main_thread() { return *main_; }
    const FrameworkConfig& config() const { return config_; }

    // Main thread only, after the loop started (from on_startup on).

    // Builds the window, its view and its page; an error when the label is
    // taken or empty.
    std::expected<Window*, std::string> build_window(WindowOptions options);
    Window* find_window(std::string_view label);
    std::vector<Window*> windows();
    // An empty list when the display lists none.
    std::vector<Monitor> monitors() const;
    // Shows and focuses the window "main" when it exists.
    void show_main_window();
    // The navigation check of every window built without one of its own
    // (only_app_pages until it is set). Main thread.
    void set_default_navigation_check(NavigationCheck check);
    // The picture desktop notifications show. Main thread.
    void set_notification_icon(std::filesystem::path picture);
    // A desktop notification, as "notification:notify" sends it.
    void notify(const std::string& title, const std::string& body);
    GtkApplication* application() const { return app_; }
    WebKitWebContext* web_context() const;

private:
    Framework(FrameworkConfig config, bool gpu);
    static void on_activate(GApplication* app, gpointer self);
    void start();
    void deliver(const std::string& event, const std::vector<std::string>& payloads,
                 const std::optional<std::string>& label);
    void forget(Window& window);

    FrameworkConfig config_;
    // Whether the machine has a GPU render node, looked up once before GTK
    // starts: GTK's GL and the web context's painting both follow it.
    bool gpu_ = false;
    // Shared with the replies of calls, which may be answered after the
    // framework has gone (they are dropped then).
    std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>();
    GtkApplication* app_ = nullptr;
    bool started_ = false;
    int exit_code_ = 0;
    std::unique_ptr<PageScheme> scheme_;
    std::unique_ptr<WebContext> web_;
    std::unique_ptr<FrameworkCommands> commands_;
    std::unique_ptr<Bridge> bridge_;
    // By label; a window leaves when GTK destroys it.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
    // Per window: the content manager bound to the bridge.
    std::map<Window*, GObjectPtr<WebKitUserContentManager>> managers_;
    NavigationCheck default_check_;
    // By event: the payloads kept for pages that listen late.
    std::map<std::string, std::deque<std::string>, std::less<>> kept_;
    std::filesystem::path notification_icon_;
};

// Event names are what pages and the program use: letters, digits, "-",
// "_", ":" and "/", at most 128 bytes.
bool is_valid_event_name(std::string_view event);

} // namespace orvan::framework
