/*
 * Plays the desktop in memory: nothing is drawn, opened or ended. A test first scripts it with
 * window labels, dialog answers and errors; the code under test then calls the Shell methods,
 * which consult that script, append to the lists and answer; the test reads copies of the lists
 * back. One mutex covers all the state, since calls may come from worker threads. It is not
 * recursive, so no method here calls another while holding it.
 */
#include "shell/recording_shell.hpp"

#include <algorithm>

namespace orvan::shell {

std::expected<void, std::string> RecordingShell::emit(std::string_view event, std::string_view json,
                                                      std::optional<std::string_view> label) {
    std::lock_guard lock(mutex_);
    // The views are copied, as their text may be gone after the call. A missing label stays
    // nullopt, which tells an event for every window from an aimed one. The inherited emit_each
    // comes through here too: three payloads give three entries, each under its own lock.
    events_.push_back({std::string(event), std::string(json),
                       label ? std::optional<std::string>(*label) : std::nullopt});
    return {};
}

bool RecordingShell::set_window_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mutex_);
    // A call for an unknown label is answered false and leaves no trace in window_calls_.
    if (std::ranges::find(windows_, label) == windows_.end())
        return false;
    window_calls_.push_back({std::string(label), visible});
    return true;
}

bool RecordingShell::show_and_focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(windows_, label) == windows_.end())
        return false;
    window_ops_.push_back("shown:" + std::string(label));
    return true;
}

std::expected<void, std::string> RecordingShell::build_window(const WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    // Tested before anything is recorded: a failed build leaves no window, spec or operation
    // behind.
    if (build_error_)
        return std::unexpected(*build_error_);
    // Duplicates are not looked for: a label built twice is listed twice, and close_window then
    // takes out one entry at a time.
    windows_.push_back(spec.label);
    built_windows_.push_back(spec);
    window_ops_.push_back("built:" + spec.label);
    return {};
}

void RecordingShell::center_over_main(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Recorded whether or not the label is known, unlike showing: there is no result to tell the
    // caller by.
    window_ops_.push_back("centred:" + std::string(label));
}

std::expected<void, std::string> RecordingShell::rebuild_tray_menu(std::string_view language) {
    std::lock_guard lock(mutex_);
    if (tray_error_)
        return std::unexpected(*tray_error_);
    tray_menus_.emplace_back(language);
    return {};
}

std::expected<void, std::string> RecordingShell::open_uri(std::string_view url) {
    std::lock_guard lock(mutex_);
    if (open_error_)
        return std::unexpected(*open_error_);
    opened_uris_.emplace_back(url);
    return {};
}

DialogResult RecordingShell::run_dialog(const DialogRequest& request) {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is picked, so a dialog that finds the queue empty is still seen
    // by the test.
    dialogs_.push_back(request);
    if (dialog_results_.empty())
        return std::vector<std::filesystem::path>{};
    // Moved out before pop_front destroys the element. Each queued result answers one dialog,
    // first in, first out.
    auto result = std::move(dialog_results_.front());
    dialog_results_.pop_front();
    return result;
}

bool RecordingShell::close_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(windows_, label);
    if (it == windows_.end())
        return false;
    windows_.erase(it);
    closed_windows_.emplace_back(label);
    return true;
}

std::expected<void, std::string> RecordingShell::build_main_window() {
    std::lock_guard lock(mutex_);
    if (main_window_error_)
        return std::unexpected(*main_window_error_);
    // Counts each successful call, while "main" is listed once: two calls give a count of 2 and
    // one label.
    ++main_windows_built_;
    if (std::ranges::find(windows_, "main") == windows_.end())
        windows_.emplace_back("main");
    return {};
}

void RecordingShell::add_window(std::string label) {
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(label));
}
void RecordingShell::queue_dialog(DialogResult result) {
    std::lock_guard lock(mutex_);
    dialog_results_.push_back(std::move(result));
}
void RecordingShell::fail_tray(std::string error) {
    std::lock_guard lock(mutex_);
    // Stays in force: a later call replaces the text, but nothing clears it, so each rebuild from
    // here on fails.
    tray_error_ = std::move(error);
}
void RecordingShell::fail_open_uri(std::string error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}
void RecordingShell::fail_window_build(std::string error) {
    std::lock_guard lock(mutex_);
    build_error_ = std::move(error);
}

std::expected<void, std::string> RecordingShell::request_exit(int code) {
    std::lock_guard lock(mutex_);
    // Only noted, so the test goes on running and sees repeated requests one by one.
    exit_requests_.push_back(code);
    return {};
}

std::vector<int> RecordingShell::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

void RecordingShell::fail_main_window(std::string error) {
    std::lock_guard lock(mutex_);
    main_window_error_ = std::move(error);
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while other threads still emit.
    // Two getters called in turn lock separately and may show different moments.
    return events_;
}
std::vector<RecordingShell::WindowCall> RecordingShell::window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
}
std::vector<std::string> RecordingShell::tray_menus() const {
    std::lock_guard lock(mutex_);
    return tray_menus_;
}
std::vector<std::string> RecordingShell::opened_uris() const {
    std::lock_guard lock(mutex_);
    return opened_uris_;
}
std::vector<DialogRequest> RecordingShell::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}
std::vector<std::string> RecordingShell::window_ops() const {
    std::lock_guard lock(mutex_);
    return window_ops_;
}
std::vector<WindowSpec> RecordingShell::built_windows() const {
    std::lock_guard lock(mutex_);
    return built_windows_;
}

std::vector<std::string> RecordingShell::closed_windows() const {
    std::lock_guard lock(mutex_);
    return closed_windows_;
}
int RecordingShell::main_windows_built() const {
    std::lock_guard lock(mutex_);
    return main_windows_built_;
}

} // namespace orvan::shell
