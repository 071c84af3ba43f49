#include "shell/gtk_shell.hpp"

#include <gio/gio.h>

namespace orvan::shell {

using framework::Window;

framework::WindowOptions GtkShell::main_window_options() {
    framework::WindowOptions options;
    options.label = "main";
    options.page = "index.html";
    options.title = "Orvan";
    options.size = {1280, 800};
    options.min_size = framework::Size{940, 600};
    options.center = true;
    options.visible = false;
    options.decorations = false;
    // Closing the main window never ends the program: it hides.
    options.on_close_request = [](Window& window) {
        window.hide();
        return true;
    };
    return options;
}

void GtkShell::place_over_main(framework::Framework& framework, Window& window) {
    Window* main = framework.find_window("main");
    if (!main || main == &window) {
        window.center();
        return;
    }
    // The outer rectangles; truncating division as the placement rule asks.
    const auto main_at = main->outer_position();
    const auto main_size = main->outer_size();
    const auto size = window.outer_size();
    window.move({main_at.x + (main_size.width - size.width) / 2,
                 main_at.y + (main_size.height - size.height) / 2});
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, std::string_view json,
                                                std::optional<std::string_view> label) {
    return framework_.emit(event, json, label);
}

bool GtkShell::set_window_visible(std::string_view label, bool visible) {
    return framework_.main_thread()
        .call([&] {
            Window* window = framework_.find_window(label);
            if (!window)
                return false;
            if (visible)
                window->show();
            else
                window->hide();
            return true;
        })
        .value_or(false);
}

bool GtkShell::show_and_focus_window(std::string_view label) {
    return framework_.main_thread()
        .call([&] {
            Window* window = framework_.find_window(label);
            if (window)
                window->present();
            return window != nullptr;
        })
        .value_or(false);
}

std::expected<void, std::string> GtkShell::build_on_main(framework::WindowOptions options) {
    auto built = framework_.main_thread().call([&]() -> std::expected<void, std::string> {
        auto window = framework_.build_window(std::move(options));
        if (!window)
            return std::unexpected(window.error());
        return {};
    });
    if (!built)
        return std::unexpected(std::string("the program is ending"));
    return *built;
}

std::expected<void, std::string> GtkShell::build_window(const WindowSpec& spec) {
    framework::WindowOptions options;
    options.label = spec.label;
    options.page = spec.page;
    options.title = spec.title;
    options.size = {spec.width, spec.height};
    options.center = true;
    return build_on_main(std::move(options));
}

void GtkShell::center_over_main(std::string_view label) {
    framework_.main_thread().call([&] {
        if (Window* window = framework_.find_window(label))
            place_over_main(framework_, *window);
    });
}

std::expected<void, std::string> GtkShell::rebuild_tray_menu(std::string_view) {
    return {};
}

std::expected<void, std::string> GtkShell::open_uri(std::string_view url) {
    const std::string uri(url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "cannot open " + uri;
        if (error)
            g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

DialogResult GtkShell::run_dialog(const DialogRequest&) {
    return std::unexpected(std::string("file dialogs are not available"));
}

bool GtkShell::close_window(std::string_view label) {
    return framework_.main_thread()
        .call([&] {
            Window* window = framework_.find_window(label);
            if (window)
                window->request_close();
            return window != nullptr;
        })
        .value_or(false);
}

std::expected<void, std::string> GtkShell::build_main_window() {
    return build_on_main(main_window_options());
}

std::expected<void, std::string> GtkShell::request_exit(int code) {
    framework_.request_exit(code);
    return {};
}

} // namespace orvan::shell
