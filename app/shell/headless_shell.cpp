/*
 * Serves the shell interface without a desktop: events become lines of JSON on an output stream,
 * and an exit request is stored for a thread that waits for it. Window calls have no effect, links
 * are refused, and a dialog answers as if cancelled. One mutex guards both the stream and the exit
 * code, so any thread may emit or ask for the exit.
 */
#include "shell/headless_shell.hpp"

#include <nlohmann/json.hpp>

namespace orvan::shell {

namespace {

// The payload is already JSON text; only the name and label need quoting.
std::string quote(std::string_view text) {
    // Invalid UTF-8 is replaced instead of throwing, and the indent of -1 keeps the text on one
    // line.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::expected<void, std::string> HeadlessShell::emit(std::string_view event, std::string_view json,
                                                     std::optional<std::string_view> label) {
    // Event "sync" for window "main" with payload 1 gives
    // {"event":"sync","window":"main","payload":1}. The payload is pasted in unchecked, so a line
    // break inside it would split the record.
    std::string line = "{\"event\":" + quote(event);
    if (label)
        line += ",\"window\":" + quote(*label);
    line += ",\"payload\":";
    line += json;
    line += "}\n";
    return write(line);
}

std::expected<void, std::string> HeadlessShell::emit_each(std::string_view event,
                                                          std::span<const std::string> jsons) {
    // A synchronisation hands over a slice's messages together: a write
    // each was a system call a message.
    const std::string head = "{\"event\":" + quote(event) + ",\"payload\":";
    std::size_t size = 0;
    // The 2 covers the closing brace and the newline. For event "a" the head has 23 bytes, so two
    // one-byte payloads reserve 2 * (23 + 1 + 2) = 52.
    for (const std::string& json : jsons)
        size += head.size() + json.size() + 2;
    std::string lines;
    lines.reserve(size);
    for (const std::string& json : jsons) {
        lines += head;
        lines += json;
        lines += "}\n";
    }
    return write(lines);
}

std::expected<void, std::string> HeadlessShell::write(const std::string& lines) {
    // An emit_each without payloads ends here and counts as success.
    if (lines.empty())
        return {};
    // Held over the write and the flush, so lines from different threads do not mix.
    std::lock_guard lock(mutex_);
    if (std::fwrite(lines.data(), 1, lines.size(), out_) != lines.size())
        return std::unexpected(std::string("event output failed"));
    std::fflush(out_);
    return {};
}

bool HeadlessShell::set_window_visible(std::string_view, bool) {
    return false;
}

bool HeadlessShell::show_and_focus_window(std::string_view) {
    return false;
}

std::expected<void, std::string> HeadlessShell::build_window(const WindowSpec&) {
    return {};
}

void HeadlessShell::center_over_main(std::string_view) {}

std::expected<void, std::string> HeadlessShell::rebuild_tray_menu(std::string_view) {
    return {};
}

std::expected<void, std::string> HeadlessShell::open_uri(std::string_view) {
    return std::unexpected(std::string("no desktop to open links in"));
}

DialogResult HeadlessShell::run_dialog(const DialogRequest&) {
    return std::vector<std::filesystem::path>{};
}

bool HeadlessShell::close_window(std::string_view) {
    return false;
}

// There is no window to build: the caller's work goes on without one.
std::expected<void, std::string> HeadlessShell::build_main_window() {
    return {};
}

std::expected<void, std::string> HeadlessShell::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The first request wins: after request_exit(0), a later request_exit(3) leaves 0.
        if (!exit_code_)
            exit_code_ = code;
    }
    exit_cv_.notify_all();
    return {};
}

std::optional<int> HeadlessShell::exit_request(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a request made earlier is found at once, and a
    // spurious wake-up goes back to waiting. After a timeout the answer is empty; a stored code
    // stays and is given again on the next call.
    exit_cv_.wait_for(lock, wait, [this] { return exit_code_.has_value(); });
    return exit_code_;
}

} // namespace orvan::shell
