#pragma once

// What the program does once its event loop is ready, on the main thread,
// before any page can call: the first start after an update noted in the
// update log, the splash window, the stages of "boot-log.csv",
// the outbox timer, then either the store opened at once and the main window
// built hidden (the default and in-memory modes; the main page shows it when
// it is ready), or the unlock window with the store left closed (the
// master-password mode).

#include "commands/app_state.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace orvan::start {

inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kUnlockLabel = "unlock";
inline constexpr std::string_view kTrayFailedPrefix = "Orvan 托盘初始化失败: ";
inline constexpr int kUnlockWidth = 340;
inline constexpr int kUnlockHeight = 210;
// With room for the presence check the unlock page then offers.
inline constexpr int kUnlockHeightWithHello = 310;
// The splash page shows its window itself once it has drawn; this is the
// latest it becomes visible.
inline constexpr std::chrono::milliseconds kSplashWatchdog{2000};

// A small window of the start: no native frame, not resizable, above the
// other windows, centred on the screen.
struct StartWindow {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    bool visible = false;
};

// What the start-up needs of the desktop beyond the commands' shell, all on
// the main thread.
class StartUpHost {
public:
    virtual ~StartUpHost() = default;
    // The framework's error text when it cannot.
    virtual std::expected<void, std::string> build_window(const StartWindow& window) = 0;
    // Closes the window at once when it exists.
    virtual void close_window(std::string_view label) = 0;
    // Centres the window over the main window, or on the screen without one.
    virtual void place_over_main(std::string_view label) = 0;
    // After `delay`, on the main thread (or as soon as it is free), shows the
    // window when it still exists and is not visible.
    virtual void show_later_if_hidden(std::string_view label, std::chrono::milliseconds delay) = 0;
    // Ends the event loop with this exit code once the start-up has returned.
    virtual void request_exit(int code) = 0;
    // The tray icon with its menu in "zh"; the error text when it cannot be
    // made.
    virtual std::expected<void, std::string> create_tray() = 0;
};

// The stages of one start: the hook returns the framework's error when a
// window cannot be built (the application then does not start); a tray icon
// or a store that cannot be made or opened writes its line to `err` and asks
// the loop to end with exit code 1.
std::expected<void, std::string> start_up_hook(StartUpHost& host, commands::AppState& state,
                                               std::ostream& err);

} // namespace orvan::start
