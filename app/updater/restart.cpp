/*
 * Keeps at most one prepared restart behind a mutex and later turns it into an execv of the new
 * program. The version travels to that program in its arguments as "--upgraded" and a value, which
 * clean_after_upgrade looks for at start-up to log the first boot. prepare_restart must therefore
 * run before exec_updated_program, which otherwise returns at once without an error.
 */
#include "updater/restart.hpp"

#include "updater/update_log.hpp"

#include <cerrno>
#include <fstream>
#include <linux/close_range.h>
#include <mutex>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace orvan::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUpgradedFlag = "--upgraded";

std::mutex& restart_mutex() {
    static std::mutex m;
    return m;
}

std::optional<PreparedRestart>& pending() {
    static std::optional<PreparedRestart> p;
    return p;
}

// Empty when the link cannot be read, which the caller takes as a reason to log nothing.
fs::path running_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

} // namespace

void prepare_restart(PreparedRestart restart) {
    std::lock_guard lock(restart_mutex());
    pending() = std::move(restart);
}

std::optional<PreparedRestart> prepared_restart() {
    std::lock_guard lock(restart_mutex());
    // Returns a copy, so the caller can use it after the lock is released.
    return pending();
}

std::vector<std::string> restart_arguments(std::span<const char* const> argv,
                                           std::string_view version) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == nullptr)
            break;
        // Dropping the old pair keeps it from piling up over several updates: "orvan --upgraded
        // 1.2.0 -x" with version 1.3.0 becomes "orvan -x --upgraded 1.3.0". A flag in last place,
        // without a value, simply ends the loop.
        if (i > 0 && argv[i] == kUpgradedFlag) {
            ++i; // and its version
            continue;
        }
        args.emplace_back(argv[i]);
    }
    if (args.empty())
        args.emplace_back("orvan");
    args.emplace_back(kUpgradedFlag);
    args.emplace_back(version);
    return args;
}

std::expected<void, std::string> exec_updated_program(std::span<char* const> argv) {
    auto restart = prepared_restart();
    if (!restart)
        return {};
    std::vector<const char*> given(argv.begin(), argv.end());
    auto args = restart_arguments(given, restart->version);
    std::vector<char*> exec_args;
    // These pointers lead into the strings of args, which must not change or go away before execv.
    for (auto& a : args)
        exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    // Sockets, the store's files and pipes of this run must not live on in
    // the new program.
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(restart->program.c_str(), exec_args.data());
    // execv returns only on failure. The descriptors were marked close-on-exec, not closed, so
    // they are still open here and the caller can print the error.
    return std::unexpected("新程序 " + restart->program.string() + " 启动失败: " +
                           std::error_code(errno, std::system_category()).message());
}

void clean_after_upgrade(const fs::path& data_dir, std::span<char* const> argv) {
    for (std::size_t i = 0; i < argv.size() && argv[i]; ++i) {
        if (argv[i] != kUpgradedFlag)
            continue;
        // A flag without a value is still logged, with an empty version.
        std::string version = i + 1 < argv.size() && argv[i + 1] ? argv[i + 1] : "";
        fs::path folder = running_folder();
        if (folder.empty())
            return;
        append_update_log(data_dir, "UPGRADED_BOOT",
                          "version=" + version + " exe_dir=" + folder.string());
        return;
    }
}

void clean_after_upgrade(const fs::path& data_dir) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The system ends each argument with a zero byte, so empty arguments survive the split. args
    // is filled completely before pointers into it are taken, since growing it could move the
    // strings.
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(std::move(arg));
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    clean_after_upgrade(data_dir, argv);
}

namespace testing {

void forget_prepared_restart() {
    std::lock_guard lock(restart_mutex());
    pending().reset();
}

} // namespace testing

} // namespace orvan::updater
