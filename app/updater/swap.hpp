#pragma once

// Putting a verified package in the place of the program file. Linux lets a
// running program's file be replaced: the package is copied beside the
// program, flushed, run once as a self-check, renamed over the program and
// the folder flushed, so that a crash at any point leaves the old program or
// the new one, whole. The running process keeps its old image until it ends
// and starts the new file (restart.hpp).

#include "updater/update_settings.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvan::updater {

struct SwapPaths {
    // The program file to replace.
    std::filesystem::path target;
    // The copy beside it, "<name>.new", renamed over the target.
    std::filesystem::path temporary;
    // The downloaded package.
    std::filesystem::path package;
};

// The running program as the system names it (or the settings' executable),
// the copy beside it, and the package. Never fails: without a path of its own
// the program stands for itself as "orvan".
SwapPaths swap_paths(const std::filesystem::path& package, const UpdaterSettings& settings);

// Refuses, with a text that points to the package manager, when no file can
// be created in the program's folder (a system install). Leaves nothing.
std::expected<void, std::string> check_program_folder(const SwapPaths& paths);

// The swap itself, with its stages logged under data_dir. On failure the
// program file is untouched and the copy beside it is gone. On success the
// package file is removed.
std::expected<void, std::string> swap_executable(const SwapPaths& paths, std::string_view version,
                                                 const std::filesystem::path& data_dir,
                                                 const UpdateLimits& limits);

} // namespace orvan::updater
