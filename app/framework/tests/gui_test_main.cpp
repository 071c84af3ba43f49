// Starts the real framework with the test pages under the display and the
// session bus the test runs with, and runs the tests from its start-up hook.
//
//   framework_gui_tests [gtest options]
//   framework_gui_tests --second-start   (started by a test: activates the
//                                         running instance, exits 0 if there is one)

#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "framework/tests/gui_harness.hpp"
#include "framework/tests/test_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace orvan::framework::testing {

namespace {

constexpr const char* kTestApplicationId = "org.orvan.FrameworkTest";

Framework* g_framework = nullptr;
std::filesystem::path g_data_dir;
int g_second_starts = 0;

// Runs the whole test suite inside one idle callback, so each wait in a test is a nested turn of
// the loop. GLib does not dispatch this source again while it is still running, and
// G_SOURCE_REMOVE keeps it from running a second time afterwards.
gboolean run_tests(gpointer) {
    const int failed = RUN_ALL_TESTS();
    close_all_windows();
    g_framework->request_exit(failed == 0 ? 0 : 1);
    return G_SOURCE_REMOVE;
}

// Used by the test run and by --second-start alike, so both processes carry the same application
// id. g_data_dir must be set before the call, because it is read here.
FrameworkConfig test_config() {
    FrameworkConfig config;
    config.application_id = kTestApplicationId;
    config.version = "0.6.0";
    config.data_dir = g_data_dir;
    config.pages = &embedded_pages();
    // 32u << 20 is 33,554,432 bytes, or 32 MiB.
    config.max_call_bytes = 32u << 20;
    config.on_second_start = [](Framework&) { ++g_second_starts; };
    return config;
}

} // namespace

// Valid only between the assignment of g_framework in run_main and its reset after the loop ends;
// outside that span the pointer is null.
Framework& framework() {
    return *g_framework;
}

const std::filesystem::path& data_dir() {
    return g_data_dir;
}

int second_starts() {
    return g_second_starts;
}

int run_main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--second-start") == 0) {
        g_data_dir = std::filesystem::temp_directory_path();
        auto framework = Framework::create(test_config());
        if (!framework) {
            std::fprintf(stderr, "%s\n", framework.error().c_str());
            return 2;
        }
        return (*framework)->activate_running_instance() ? 0 : 3;
    }
    ::testing::InitGoogleTest(&argc, argv);
    char folder[] = "/tmp/orvan-framework-test-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    g_data_dir = folder;
    auto config = test_config();
    config.on_startup = [](Framework&) -> std::expected<void, std::string> {
        // Queued rather than called, so the tests begin from a turn of the loop, after this hook
        // has returned.
        g_idle_add(run_tests, nullptr);
        return {};
    };
    auto framework = Framework::create(std::move(config));
    if (!framework) {
        std::fprintf(stderr, "%s\n", framework.error().c_str());
        return 1;
    }
    g_framework = framework->get();
    commands::AppState state(g_data_dir);
    g_framework->set_dispatcher(
        [&state](commands::Call call) {
            commands::dispatch(test_command_table(), state, std::move(call));
        },
        state.runtime().blocking_pool().get_executor());
    const int code = g_framework->run();
    // Destroyed explicitly while state still exists: the dispatcher refers to state, which,
    // declared later, would otherwise be destroyed first at the end of the scope.
    framework->reset();
    g_framework = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(g_data_dir, ignored);
    return code;
}

} // namespace orvan::framework::testing

int main(int argc, char** argv) {
    return orvan::framework::testing::run_main(argc, argv);
}
