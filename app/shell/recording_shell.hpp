/*
 * Gives the tests a Shell they can script and question. The scripting methods set the state from
 * which the overridden methods pick their answers, so they have to be called before the call they
 * are meant to affect. The overridden methods fill the lists that the getters hand out. Nothing
 * empties those lists, so a test that wants them empty needs a new object.
 */
#pragma once

#include "shell/shell.hpp"

#include <deque>
#include <mutex>

namespace orvan::shell {

// Keeps everything the commands asked of the desktop, and answers dialogs
// from a queue of scripted results (cancelled when the queue is empty).
class RecordingShell final : public Shell {
public:
    struct Event {
        std::string name;
        std::string json;
        std::optional<std::string> label;
        // Lets a test compare whole vectors of events. The payload is compared as text, so spacing
        // and key order in the JSON count.
        bool operator==(const Event&) const = default;
    };
    struct WindowCall {
        std::string label;
        bool visible = false;
        bool operator==(const WindowCall&) const = default;
    };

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
    std::expected<void, std::string> request_exit(int code) override;

    // Scripting.
    void add_window(std::string label);
    // An error can be queued as well, to play a dialog that could not run.
    void queue_dialog(DialogResult result);
    void fail_tray(std::string error);
    void fail_open_uri(std::string error);
    void fail_main_window(std::string error);
    // The next window builds fail with this text.
    void fail_window_build(std::string error);

    // What happened.
    std::vector<Event> events() const;
    // The set_window_visible calls that found their window. They are kept apart from window_ops,
    // so the order between the two lists is not known.
    std::vector<WindowCall> window_calls() const;
    std::vector<std::string> tray_menus() const;
    std::vector<std::string> opened_uris() const;
    std::vector<DialogRequest> dialogs() const;
    std::vector<std::string> closed_windows() const;
    int main_windows_built() const;
    // Every window operation in order: "built:LABEL", "shown:LABEL",
    // "centred:LABEL".
    std::vector<std::string> window_ops() const;
    std::vector<WindowSpec> built_windows() const;
    // The codes of the exit requests, in order.
    std::vector<int> exit_requests() const;

private:
    // Mutable because the const getters lock it too.
    mutable std::mutex mutex_;
    // The labels of the windows taken to exist, which decide whether showing, hiding and closing
    // answer true. add_window, build_window and build_main_window add to it; close_window removes.
    std::vector<std::string> windows_;
    std::deque<DialogResult> dialog_results_;
    // For this and the other error fields, having a value is what makes the call fail, so even an
    // empty text is a failure.
    std::optional<std::string> tray_error_;
    std::optional<std::string> open_error_;
    std::optional<std::string> main_window_error_;
    std::vector<std::string> closed_windows_;
    int main_windows_built_ = 0;
    std::optional<std::string> build_error_;
    std::vector<std::string> window_ops_;
    std::vector<WindowSpec> built_windows_;
    std::vector<int> exit_requests_;
    std::vector<Event> events_;
    std::vector<WindowCall> window_calls_;
    std::vector<std::string> tray_menus_;
    std::vector<std::string> opened_uris_;
    std::vector<DialogRequest> dialogs_;
};

} // namespace orvan::shell
