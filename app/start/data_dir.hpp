#pragma once

// Which directory holds the user's data, chosen once at start: a
// "--data-dir=" argument or the `OrvanData` environment variable, else a
// "data" folder beside the executable (portable), else the per-user folder.
// An existing per-user store is moved into a new portable folder.

#include "start/store_migration.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::start {

enum class DataMode {
    Explicit, // named by an argument or the environment
    Portable, // the "data" folder beside the executable
    Fallback, // the per-user folder, because the portable one could not be used
};

// "explicit", "portable", "fallback": the texts later stored and shown.
std::string_view data_mode_text(DataMode mode);

inline constexpr std::string_view kDataDirArgument = "--data-dir=";
inline constexpr const char* kDataDirEnvironment = "OrvanData";
inline constexpr const char* kPortableFolderName = "data";
inline constexpr const char* kPerUserFolderName = "Orvan";
inline constexpr const char* kWriteProbeName = ".orvan-write-probe";

inline constexpr std::string_view kNotePortableNotWritable = "exe 旁 data 目录不可写";
inline constexpr std::string_view kNoteExeDirNotWritable = "exe 所在目录不可写";
inline constexpr std::string_view kNoteMigrationFailed = "迁移失败：";

struct DataDirChoice {
    std::filesystem::path dir;
    DataMode mode = DataMode::Fallback;
    // Set only when this start moved the store here.
    std::optional<std::filesystem::path> migrated_from;
    // Why the directory was chosen, when the user should know.
    std::optional<std::string> note;
    // The per-user store that would have moved is in use by another running
    // process: this start must not open anything.
    bool source_in_use = false;
};

// What the choice depends on, gathered by the caller so that it can be
// tested as a table.
struct DataDirInputs {
    // The command line after the program name.
    std::vector<std::string> args;
    // `OrvanData`, when set.
    std::optional<std::string> environment;
    std::filesystem::path exe_dir;
    std::optional<std::filesystem::path> per_user_dir;
    // Whether a folder can be written; the write probe unless replaced.
    std::function<bool(const std::filesystem::path&)> writable;
    MigrationHooks migration;
};

// `$XDG_DATA_HOME/Orvan` when that variable holds an absolute path (a relative
// one is ignored, as the XDG rules say), else `$HOME/.local/share/Orvan`, the
// home folder taken from the password database when HOME is unset or empty.
// Absent when there is no home folder at all.
std::optional<std::filesystem::path> per_user_data_dir(const char* xdg_data_home, const char* home);

// The folder of the running executable; the working directory when that
// cannot be found, "." when neither can.
std::filesystem::path executable_dir();

// True when a file could be created in `dir`: ".orvan-write-probe" is made
// with O_CREAT|O_EXCL|O_NOFOLLOW (never through a link planted under the
// name), written and removed again.
bool probe_dir_writable(const std::filesystem::path& dir);

// Never fails: every problem ends in the per-user folder (or "data" in the
// working directory when there is none) with a note.
DataDirChoice choose_data_dir(const DataDirInputs& inputs);

} // namespace orvan::start
