#pragma once

// The start before any window exists: the data directory chosen, created and
// locked, the user told how it was chosen, "ui-config.json" looked at and
// the credential mode settled. What the desktop start-up needs next is in
// `Launch`; when the start must stop, the exit code, its one line already
// written.

#include "commands/app_state.hpp"
#include "start/data_dir.hpp"
#include "start/instance_lock.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

namespace orvan::start {

// A normal end: the tray's quit, or the exit after an update.
inline constexpr int kExitNormal = 0;
// The store cannot be opened (or is held by another process), or the tray
// cannot be created.
inline constexpr int kExitStoreFailed = 1;
// The data directory, the framework's configuration or the application
// cannot be created.
inline constexpr int kExitStartFailed = 101;

struct Launch {
    DataDirChoice choice;
    // "dpapi", "portable" or "ephemeral".
    std::string cred_mode;
    std::chrono::steady_clock::time_point started;
    // Held until the process ends.
    InstanceLock lock;

    std::filesystem::path db_path() const { return choice.dir / "orvan.db"; }
    commands::StartFacts facts() const;
};

std::expected<Launch, int> prepare_launch(const DataDirInputs& inputs,
                                          std::chrono::steady_clock::time_point started,
                                          std::ostream& err);

// The inputs of this process: its arguments after the program name, the
// environment, the executable's folder.
DataDirInputs process_inputs(int argc, char** argv);

} // namespace orvan::start
