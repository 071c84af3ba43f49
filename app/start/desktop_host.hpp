#pragma once

// The start-up's desktop on the framework: the small start windows (no
// native frame, fixed size, above the other windows, centred), closing and
// placing them, the splash watchdog as a timer of the event loop, and the
// exit request. Main thread only, as the start-up runs there.

#include "framework/framework.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/tray.hpp"
#include "start/start_up.hpp"

#include <glib.h>

#include <vector>

namespace orvan::start {

class DesktopHost final : public StartUpHost {
public:
    // The shell, when given, rebuilds the tray's menu for the pages. The
    // start's stages ("boot-stage") are kept for the splash page: the first
    // are sent while the store opens on the main thread, before that page
    // can listen.
    explicit DesktopHost(framework::Framework& framework, shell::GtkShell* shell = nullptr);
    // Removes the timers that have not fired; keeps no more stages.
    ~DesktopHost() override;
    DesktopHost(const DesktopHost&) = delete;
    DesktopHost& operator=(const DesktopHost&) = delete;

    std::expected<void, std::string> build_window(const StartWindow& window) override;
    void close_window(std::string_view label) override;
    void place_over_main(std::string_view label) override;
    void show_later_if_hidden(std::string_view label, std::chrono::milliseconds delay) override;
    void request_exit(int code) override;
    // The tray icon, its picture in <data>/icons (also the notifications').
    std::expected<void, std::string> create_tray() override;

private:
    struct Later;
    static gboolean fire(gpointer later);

    framework::Framework& framework_;
    shell::GtkShell* shell_ = nullptr;
    std::vector<guint> timers_;
    std::unique_ptr<shell::Tray> tray_;
};

} // namespace orvan::start
