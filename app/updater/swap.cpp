#include "updater/swap.hpp"

#include "common/fs.hpp"
#include "updater/self_check.hpp"
#include "updater/update_log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvan::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBlock = 65'536;
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string system_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::read_only_file_system;
}

std::string folder_text(const SwapPaths& paths) {
    fs::path folder = paths.target.parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// Why no file could be made beside the program: a folder the user may not
// write (a system install) gets the way out.
std::string create_failure_text(const SwapPaths& paths, const std::error_code& ec,
                                std::string_view what) {
    if (is_permission_error(ec))
        return "程序目录 " + folder_text(paths) + " 不可写（" + ec.message() +
               "），无法自行更新；请用安装 Orvan 的软件包管理器更新";
    return "无法在程序目录 " + folder_text(paths) + " 中创建" + std::string(what) + ": " +
           system_text(ec);
}

fs::path running_program() {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return "orvan";
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    // The file the process started from was replaced while it runs; the
    // program now in its place is the one to replace.
    if (path.ends_with(kDeletedSuffix))
        path.resize(path.size() - kDeletedSuffix.size());
    return path;
}

// The new file, created beside the program, exclusive of any other.
std::expected<UniqueFd, std::error_code> create_beside(const fs::path& path, mode_t mode) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<int>(mode));
}

// The package's bytes into the new file, with the program's permissions,
// flushed to disk.
std::expected<void, std::string> copy_package(const fs::path& package, UniqueFd& out, mode_t mode) {
    auto in = open_file(package, O_RDONLY);
    if (!in)
        return std::unexpected("打开更新包失败: " + system_text(in.error()));
    std::vector<std::uint8_t> block(kCopyBlock);
    for (;;) {
        auto n = read_some(in->get(), block);
        if (!n)
            return std::unexpected("读取更新包失败: " + system_text(n.error()));
        if (*n == 0)
            break;
        if (auto w = write_all(out.get(), ByteView(block.data(), *n)); !w)
            return std::unexpected("写入新程序失败: " + system_text(w.error()));
    }
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
        return std::unexpected("写入新程序失败: " + system_text({errno, std::system_category()}));
    if (auto closed = out.close(); !closed)
        return std::unexpected("写入新程序失败: " + system_text(closed.error()));
    return {};
}

} // namespace

SwapPaths swap_paths(const fs::path& package, const UpdaterSettings& settings) {
    fs::path target = settings.executable.value_or(running_program());
    fs::path name = target.filename();
    if (name.empty())
        name = "orvan";
    target = target.parent_path() / name;
    return {target, target.parent_path() / (name.string() + ".new"), package};
}

std::expected<void, std::string> check_program_folder(const SwapPaths& paths) {
    auto probe = create_beside(paths.temporary, 0600);
    if (!probe)
        return std::unexpected(create_failure_text(paths, probe.error(), "文件"));
    (void)probe->close();
    std::error_code ignored;
    fs::remove(paths.temporary, ignored);
    return {};
}

std::expected<void, std::string> swap_executable(const SwapPaths& paths, std::string_view version,
                                                 const fs::path& data_dir,
                                                 const UpdateLimits& limits) {
    struct stat current {};
    mode_t mode = ::stat(paths.target.c_str(), &current) == 0 ? (current.st_mode & 07777) : 0755;
    // Whatever happens below, the program's owner keeps running it.
    mode |= S_IRUSR | S_IXUSR;

    auto out = create_beside(paths.temporary, 0700);
    if (!out)
        return std::unexpected(create_failure_text(paths, out.error(), "新程序"));
    auto drop_copy = [&] {
        std::error_code ignored;
        fs::remove(paths.temporary, ignored);
    };
    if (auto copied = copy_package(paths.package, *out, mode); !copied) {
        drop_copy();
        return std::unexpected(std::move(copied.error()));
    }
    // Run from the folder it will live in, so that a mount that forbids
    // running programs fails here and not at the restart.
    if (auto checked = run_self_check(paths.temporary, version, limits.self_check_timeout);
        !checked) {
        drop_copy();
        return std::unexpected("新程序自检失败（" + checked.error() + "），已保留当前版本");
    }
    std::error_code renamed;
    fs::rename(paths.temporary, paths.target, renamed);
    if (renamed) {
        drop_copy();
        return std::unexpected("新程序改名替换失败: " + system_text(renamed));
    }
    // The rename is done; a failed flush of the folder leaves it to the
    // system's own write-back.
    (void)sync_folder(paths.target.parent_path());
    std::error_code ignored;
    fs::remove(paths.package, ignored);
    append_update_log(data_dir, "SWAP_OK",
                      "new version " + std::string(version) + " 落位 " + paths.target.string());
    return {};
}

} // namespace orvan::updater
