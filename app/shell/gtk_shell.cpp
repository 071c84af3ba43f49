/*
 * Carries out what the commands ask of windows, tray and dialogs by running a lambda on the
 * framework's main thread and waiting for its result. Windows are looked up by label inside that
 * lambda, because they may be used on that thread only. A call that could not run comes back empty
 * and is turned into false or an error saying the program is ending. Dialogs take another path:
 * they are posted, and the worker waits on a future.
 */
#include "shell/gtk_shell.hpp"

#include "shell/main_window.hpp"

#include <gio/gio.h>

#include <chrono>
#include <future>

namespace orvan::shell {

using framework::Window;

namespace {

// Bounds only how late a waiting worker notices that the loop has closed; an answer wakes it
// immediately.
constexpr auto kDialogPoll = std::chrono::milliseconds(100);

} // namespace

// The main window itself, or any window when there is no main one, is centred on its monitor
// instead.
void GtkShell::place_over_main(framework::Framework& framework, Window& window) {
    Window* main = framework.find_window(kMainWindowLabel);
    if (!main || main == &window) {
        window.center();
        return;
    }
    // The outer rectangles; truncating division as the placement rule asks.
    const auto main_at = main->outer_position();
    const auto main_size = main->outer_size();
    const auto size = window.outer_size();
    // With main at (100, 50) sized 1000x700 and a window of 400x300, the corner is (100 + 300, 50
    // + 200) = (400, 250). A window larger than main gets a negative offset and sticks out evenly
    // on both sides.
    window.move({main_at.x + (main_size.width - size.width) / 2,
                 main_at.y + (main_size.height - size.height) / 2});
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, std::string_view json,
                                                std::optional<std::string_view> label) {
    return framework_.emit(event, json, label);
}

std::expected<void, std::string> GtkShell::emit_each(std::string_view event,
                                                     std::span<const std::string> jsons) {
    return framework_.emit_each(event, jsons);
}

bool GtkShell::set_window_visible(std::string_view label, bool visible) {
    // The lambda can capture by reference because call() returns only when it is done. False means
    // either that no window has this label or that the call did not run.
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

// Two results are nested here: the outer one tells whether the main thread ran the call, the inner
// one whether the window was built. The framework's own error text is passed on unchanged.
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
    // A minimum counts only when both sides are positive; 400x0 sets none.
    if (spec.min_width > 0 && spec.min_height > 0)
        options.min_size = framework::Size{spec.min_width, spec.min_height};
    options.center = true;
    // Returning true refuses the close, so the window and its page live on hidden and can be shown
    // again by label.
    if (spec.close_hides)
        options.on_close_request = [](Window& window) {
            window.hide();
            return true;
        };
    return build_on_main(std::move(options));
}

void GtkShell::center_over_main(std::string_view label) {
    framework_.main_thread().call([&] {
        if (Window* window = framework_.find_window(label))
            place_over_main(framework_, *window);
    });
}

std::expected<void, std::string> GtkShell::rebuild_tray_menu(std::string_view language) {
    auto rebuilt = framework_.main_thread().call([&]() -> std::expected<void, std::string> {
        // Checked on the main thread, where set_tray() also writes the pointer.
        if (!tray_)
            return std::unexpected(std::string("there is no tray icon"));
        return tray_->set_language(language);
    });
    if (!rebuilt)
        return std::unexpected(std::string("the program is ending"));
    return *rebuilt;
}

std::expected<void, std::string> GtkShell::open_uri(std::string_view url) {
    // GLib needs a zero-terminated string, which a string_view does not promise.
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

DialogResult GtkShell::run_dialog(const DialogRequest& request) {
    // Shared with the callback, because this function may give up and return while the dialog is
    // still open; a late answer then still finds a live promise.
    auto answer = std::make_shared<std::promise<DialogResult>>();
    auto future = answer->get_future();
    // The request is copied for the same reason: the posted lambda may run after the caller's
    // object is gone.
    auto open = [this, request, answer]() mutable {
        Window* parent =
            request.parent_window.empty() ? nullptr : framework_.find_window(request.parent_window);
        dialogs_->open(request, parent ? parent->gtk_window() : nullptr,
                       [answer](DialogResult result) { answer->set_value(std::move(result)); });
    };
    // Blocking here would stop the very loop that has to deliver the user's response. A provider
    // that calls its callback inside open() has already filled the future, so the zero wait
    // succeeds.
    if (framework_.main_thread().is_current()) {
        // Only a dialog that answers at once can be waited for here.
        open();
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::unexpected(std::string("a dialog cannot be awaited on the main thread"));
        return future.get();
    }
    framework_.main_thread().post(std::move(open));
    // The dialog leaves the loop free; the wait ends with the answer, or
    // when the loop ends with the dialog still open.
    while (future.wait_for(kDialogPoll) != std::future_status::ready)
        if (framework_.main_thread().is_closed())
            return std::unexpected(std::string("the program is ending"));
    return future.get();
}

// True says that the window was found and asked, not that it closed: its close hook may refuse.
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
    auto built = framework_.main_thread().call([&]() -> std::expected<void, std::string> {
        // The qualifier is needed: the bare name would find this member function rather than the
        // free one.
        auto window = shell::build_main_window(framework_, framework_.config().data_dir);
        if (!window)
            return std::unexpected(window.error());
        return {};
    });
    if (!built)
        return std::unexpected(std::string("the program is ending"));
    return *built;
}

std::expected<void, std::string> GtkShell::request_exit(int code) {
    framework_.request_exit(code);
    return {};
}

} // namespace orvan::shell
