#pragma once

// The shell of the desktop program, on the framework (app/framework): what
// the commands ask of windows, the tray and the dialogs goes to the GTK main
// thread, and the calling thread waits for it there (or it runs inline when
// the caller is the main thread).

#include "framework/framework.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

#include <memory>

namespace orvan::shell {

class GtkShell final : public Shell {
public:
    explicit GtkShell(framework::Framework& framework,
                      std::unique_ptr<DialogProvider> dialogs = std::make_unique<NativeDialogs>())
        : framework_(framework), dialogs_(std::move(dialogs)) {}

    std::expected<void, std::string> emit(std::string_view event, std::string_view json,
                                          std::optional<std::string_view> label) override;
    // The payloads go in one call to each window's page.
    std::expected<void, std::string> emit_each(std::string_view event,
                                               std::span<const std::string> jsons) override;
    bool set_window_visible(std::string_view label, bool visible) override;
    bool show_and_focus_window(std::string_view label) override;
    std::expected<void, std::string> build_window(const WindowSpec& spec) override;
    void center_over_main(std::string_view label) override;
    std::expected<void, std::string> rebuild_tray_menu(std::string_view language) override;
    std::expected<void, std::string> open_uri(std::string_view url) override;
    DialogResult run_dialog(const DialogRequest& request) override;
    bool close_window(std::string_view label) override;
    std::expected<void, std::string> build_main_window() override;

    // Ends the event loop with this exit code; any thread.
    std::expected<void, std::string> request_exit(int code) override;

    // The tray whose menu follows the pages' language; main thread, before
    // any page can call.
    void set_tray(Tray* tray) { tray_ = tray; }

    // Places the window centred over the window "main" (outer rectangles),
    // or on its screen when there is no main window. Main thread.
    static void place_over_main(framework::Framework& framework, framework::Window& window);

private:
    std::expected<void, std::string> build_on_main(framework::WindowOptions options);

    framework::Framework& framework_;
    std::unique_ptr<DialogProvider> dialogs_;
    Tray* tray_ = nullptr;
};

} // namespace orvan::shell
