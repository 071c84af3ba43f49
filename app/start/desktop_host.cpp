/*
 * Carries the start-up's requests over to the framework. Windows are looked up by label at the
 * moment of use, so closing, placing or showing one that has already gone does nothing. A delayed
 * show runs as a GLib timer whose id stays in `timers_` until `fire` runs or the destructor
 * removes it. The tray is owned here and lent to the shell as a raw pointer, so both the shell and
 * the framework must outlive this object.
 */
#include "start/desktop_host.hpp"

#include "commands/events.hpp"
#include "shell/main_window.hpp"

#include <filesystem>

namespace orvan::start {

struct DesktopHost::Later {
    // A raw pointer is enough, because the destructor removes the pending timers before the host
    // is gone. The label is a copy, as the caller's view may end before the delay does.
    DesktopHost* host;
    std::string label;
};

DesktopHost::DesktopHost(framework::Framework& framework, shell::GtkShell* shell)
    : framework_(framework), shell_(shell) {
    framework_.keep_for_late_listeners(std::string(commands::kBootStage));
}

DesktopHost::~DesktopHost() {
    // Removing a source also runs its destroy callback, which frees its `Later`.
    for (guint timer : timers_)
        g_source_remove(timer);
    // The shell must drop its pointer here, since `tray_` is destroyed only after this body.
    if (shell_)
        shell_->set_tray(nullptr);
    framework_.stop_keeping(commands::kBootStage);
}

std::expected<void, std::string> DesktopHost::build_window(const StartWindow& window) {
    framework::WindowOptions options;
    options.label = window.label;
    options.page = window.page;
    options.title = window.title;
    options.size = {window.width, window.height};
    options.center = true;
    options.visible = window.visible;
    options.decorations = false;
    options.resizable = false;
    options.always_on_top = true;
    auto built = framework_.build_window(std::move(options));
    if (!built)
        return std::unexpected(built.error());
    return {};
}

void DesktopHost::close_window(std::string_view label) {
    if (framework::Window* window = framework_.find_window(label))
        window->destroy();
}

void DesktopHost::place_over_main(std::string_view label) {
    if (framework::Window* window = framework_.find_window(label))
        shell::GtkShell::place_over_main(framework_, *window);
}

void DesktopHost::show_later_if_hidden(std::string_view label, std::chrono::milliseconds delay) {
    auto* later = new Later{this, std::string(label)};
    // The last argument frees `later` however the source ends, so `fire` must not delete it.
    const guint timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                                           &DesktopHost::fire, later,
                                           [](gpointer data) { delete static_cast<Later*>(data); });
    timers_.push_back(timer);
}

gboolean DesktopHost::fire(gpointer data) {
    auto* later = static_cast<Later*>(data);
    DesktopHost& host = *later->host;
    // Returning G_SOURCE_REMOVE ends this source; an id left in the list would make the destructor
    // remove a source that no longer exists.
    std::erase(host.timers_, g_source_get_id(g_main_current_source()));
    // Shown by its page already, or closed since: nothing to do.
    if (framework::Window* window = host.framework_.find_window(later->label);
        window && !window->is_visible())
        window->show();
    return G_SOURCE_REMOVE;
}

void DesktopHost::request_exit(int code) {
    framework_.request_exit(code);
}

std::expected<void, std::string> DesktopHost::create_tray() {
    const auto folder = framework_.config().data_dir / "icons";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected("cannot create " + folder.string() + ": " + error.message());
    shell::TrayActions actions;
    actions.show_main = [this] { framework_.show_main_window(); };
    actions.hide_main = [this] {
        if (framework::Window* main = framework_.find_window(shell::kMainWindowLabel))
            main->hide();
    };
    actions.emit = [this](std::string_view event) { (void)framework_.emit(event, "null"); };
    actions.exit = [this](int code) { framework_.request_exit(code); };
    auto tray = shell::Tray::create(std::move(actions), framework_.config().version, folder);
    if (!tray)
        return std::unexpected(tray.error());
    // Stored before it is lent, so the shell's pointer has an owner; a failure above leaves
    // `tray_` as it was.
    tray_ = std::move(*tray);
    if (shell_)
        shell_->set_tray(tray_.get());
    framework_.set_notification_icon(folder / "orvan-tray.png");
    return {};
}

} // namespace orvan::start
