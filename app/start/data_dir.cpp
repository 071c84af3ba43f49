#include "start/data_dir.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvan::start {

namespace fs = std::filesystem;

namespace {

// The explicit directory of the arguments (first non-blank "--data-dir=")
// or else of the environment, trimmed.
std::optional<std::string> explicit_dir(const DataDirInputs& inputs) {
    for (const auto& arg : inputs.args) {
        if (!arg.starts_with(kDataDirArgument))
            continue;
        auto value = trim_white_space(std::string_view(arg).substr(kDataDirArgument.size()));
        if (!value.empty())
            return std::string(value);
    }
    if (inputs.environment) {
        auto value = trim_white_space(*inputs.environment);
        if (!value.empty())
            return std::string(value);
    }
    return std::nullopt;
}

// The per-user folder (or "data" in the working directory when there is
// none), created when it can be; the start tries again and stops on failure.
DataDirChoice fallback_choice(const DataDirInputs& inputs, std::optional<std::string> note) {
    DataDirChoice choice;
    choice.dir = inputs.per_user_dir.value_or(fs::path(kPortableFolderName));
    choice.mode = DataMode::Fallback;
    choice.note = std::move(note);
    (void)create_private_dirs(choice.dir);
    return choice;
}

bool is_directory_entry(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_entry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_empty_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

} // namespace

std::string_view data_mode_text(DataMode mode) {
    switch (mode) {
    case DataMode::Explicit:
        return "explicit";
    case DataMode::Portable:
        return "portable";
    case DataMode::Fallback:
        return "fallback";
    }
    return "fallback";
}

std::optional<fs::path> per_user_data_dir(const char* xdg_data_home, const char* home) {
    if (xdg_data_home && *xdg_data_home == '/')
        return fs::path(xdg_data_home) / kPerUserFolderName;
    std::string base = home ? home : "";
    if (base.empty()) {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
            base = found->pw_dir;
    }
    if (base.empty())
        return std::nullopt;
    return fs::path(base) / ".local" / "share" / kPerUserFolderName;
}

fs::path executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path())
        return exe.parent_path();
    auto cwd = fs::current_path(ec);
    if (!ec)
        return cwd;
    return ".";
}

bool probe_dir_writable(const fs::path& dir) {
    const auto probe = dir / kWriteProbeName;
    // A probe left by a start that was killed, or anything else under the
    // name: an unlink removes a link itself, never what it points to.
    ::unlink(probe.c_str());
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    constexpr std::string_view kProbe = "probe";
    const bool written =
        ::write(fd.get(), kProbe.data(), kProbe.size()) == static_cast<ssize_t>(kProbe.size()) &&
        fd.close();
    ::unlink(probe.c_str());
    return written;
}

DataDirChoice choose_data_dir(const DataDirInputs& inputs) {
    if (auto dir = explicit_dir(inputs))
        return {fs::path(*dir), DataMode::Explicit, std::nullopt, std::nullopt, false};

    const auto writable = [&](const fs::path& dir) {
        return inputs.writable ? inputs.writable(dir) : probe_dir_writable(dir);
    };
    // The portable folder is used only when it is there: the executable may
    // live in a system folder, where nothing is to be created.
    const auto portable = inputs.exe_dir / kPortableFolderName;
    if (!is_directory_entry(portable))
        return fallback_choice(inputs, std::nullopt);
    if (!writable(portable))
        return fallback_choice(inputs, std::string(kNotePortableNotWritable));

    DataDirChoice choice{portable, DataMode::Portable, std::nullopt, std::nullopt, false};
    if (auto resumed =
            finish_interrupted_migration(portable, inputs.per_user_dir, inputs.migration)) {
        choice.migrated_from = std::move(resumed->from);
        choice.note = std::move(resumed->note);
        return choice;
    }
    // A new, empty portable folder takes the per-user store with it.
    if (inputs.per_user_dir && is_empty_dir(portable) &&
        exists_entry(*inputs.per_user_dir / "orvan.db")) {
        auto moved = migrate_store(*inputs.per_user_dir, portable, inputs.migration);
        if (!moved) {
            auto fallback =
                fallback_choice(inputs, std::string(kNoteMigrationFailed) + moved.error().text);
            fallback.source_in_use = moved.error().source_in_use;
            return fallback;
        }
        choice.migrated_from = *inputs.per_user_dir;
        choice.note = std::move(moved->note);
    }
    return choice;
}

} // namespace orvan::start
