#pragma once

// The restart into the new program after an update, and what the new
// program does at its first start.
//
// An update that has put a new program file in place during this run
// records it here; the application then asks its event loop to end
// (Shell::request_exit(0)). The start-up code calls exec_updated_program()
// once the loop has ended and the application's state (the store, the
// runtimes) is released, just before main returns:
//
//     int code = run_event_loop();
//     release_application_state();
//     if (auto restarted = updater::exec_updated_program({argv, argv + argc}); !restarted)
//         std::fprintf(stderr, "Orvan: %s\n", restarted.error().c_str());
//     return code;

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::updater {

struct PreparedRestart {
    std::filesystem::path program;
    std::string version;
};

// Called by the update pipeline once the new program is in place.
void prepare_restart(PreparedRestart restart);

// The restart an update of this run prepared, if any.
std::optional<PreparedRestart> prepared_restart();

// The arguments of the new program: this process's own, in order (the
// program name first), without an earlier "--upgraded" and the value after
// it, followed by "--upgraded" and the new version.
std::vector<std::string> restart_arguments(std::span<const char* const> argv,
                                           std::string_view version);

// When an update prepared a restart during this run: replaces this process
// with the new program (execv), with restart_arguments(argv) and the same
// environment; every descriptor but 0, 1 and 2 is closed on the way. Does
// not return then. Returns normally when no update was installed (nothing to
// do), and the error text when the new program could not be started; it is
// in place all the same and runs at the next start.
std::expected<void, std::string> exec_updated_program(std::span<char* const> argv);

// The first step of the start-up hook: when started with "--upgraded"
// (exact), logs UPGRADED_BOOT "version={} exe_dir={}" to the update log
// under data_dir. The swap leaves no old program file behind, so there is
// nothing to remove. Never fails.
void clean_after_upgrade(const std::filesystem::path& data_dir, std::span<char* const> argv);

// The same with this process's own arguments, as the system keeps them, for
// a caller that was not handed them.
void clean_after_upgrade(const std::filesystem::path& data_dir);

namespace testing {
void forget_prepared_restart();
} // namespace testing

} // namespace orvan::updater
