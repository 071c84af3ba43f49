#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

namespace orvan::shell {

// The shell of the command-line caller: no windows, no tray, no browser;
// every dialog answers "cancelled"; a window to build is taken as shown
// (there is nothing to show it on); each event is one JSON line
// {"event":NAME,"payload":VALUE} (with "window" when aimed at one). There
// is no event loop: an exit request is kept for the caller to act on.
class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(std::FILE* out = stderr) : out_(out) {}

    std::expected<void, std::string> emit(std::string_view event, std::string_view json,
                                          std::optional<std::string_view> label) override;
    // The lines of all the payloads in one write.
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
    std::expected<void, std::string> request_exit(int code) override;

    // The code of the first exit request, waiting up to `wait` for one.
    std::optional<int> exit_request(std::chrono::milliseconds wait = {});

private:
    std::expected<void, std::string> write(const std::string& lines);

    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable exit_cv_;
    std::optional<int> exit_code_;
};

} // namespace orvan::shell
