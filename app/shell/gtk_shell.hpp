#pragma once

// The shell of the desktop program, on the framework (app/framework): what
// the commands ask of windows goes to the GTK main thread, and the calling
// thread waits for it there (or it runs inline when the caller is the main
// thread). Tray menus and file dialogs come with their own layers; until
// then the tray has nothing to rebuild and a dialog answers an error.

#include "framework/framework.hpp"
#include "shell/shell.hpp"

namespace orvan::shell {

class GtkShell final : public Shell {
public:
    explicit GtkShell(framework::Framework& framework) : framework_(framework) {}

    std::expected<void, std::string> emit(std::string_view event, std::string_view json,
                                          std::optional<std::string_view> label) override;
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

    // The settings of the window "main" when it is first built: hidden,
    // 1280 x 800 (at least 940 x 600) centred, the page's own title bar; a
    // close request hides it instead of ending the program.
    static framework::WindowOptions main_window_options();

    // Places the window centred over the window "main" (outer rectangles),
    // or on its screen when there is no main window. Main thread.
    static void place_over_main(framework::Framework& framework, framework::Window& window);

private:
    std::expected<void, std::string> build_on_main(framework::WindowOptions options);

    framework::Framework& framework_;
};

} // namespace orvan::shell
