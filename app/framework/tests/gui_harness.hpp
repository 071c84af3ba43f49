#pragma once

// The tests of the framework run on its main thread, inside the real event
// loop: gui_test_main starts the framework with the test pages and runs the
// tests from its start-up hook. A test waits by turning the loop itself.

#include "framework/framework.hpp"
#include "framework/tests/test_commands.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace orvan::framework::testing {

using namespace std::chrono_literals;

// Generous: the machine may be busy building while the tests run.
inline constexpr auto kWait = std::chrono::milliseconds(90'000);

Framework& framework();
const std::filesystem::path& data_dir();

// How often another start asked this one to come forward.
int second_starts();

// Turns the event loop until done() holds; false after the timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait);
void pump_for(std::chrono::milliseconds duration);

// Runs body as an async function in the window's page (the main world, or
// the named world) and yields its value as JSON, or the exception's text.
std::expected<nlohmann::json, std::string> run_js(Window& window, std::string_view body,
                                                  const char* world = nullptr);

// Builds a window with a test page and waits until its script has run.
Window& open_page(std::string label, std::string page, WindowOptions options = {});

// Writes what the window's view shows to <build>/screenshots/<name>.png.
bool save_snapshot(Window& window, const std::string& name);

// Runs fn on a worker thread while the loop turns, until it returns.
void run_on_worker(const std::function<void()>& fn);

// Destroys every window.
void close_all_windows();

} // namespace orvan::framework::testing
