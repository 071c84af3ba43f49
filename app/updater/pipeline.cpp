/*
 * Runs one update as a coroutine that goes through its phases in a fixed order and leaves at the
 * first failure. RunClaim guards the process-wide run_state for the length of the run, and its
 * destructor frees the state on every exit before an installation. The manifest is checked before
 * its URL is fetched, and the package is checked before it replaces the program. After the swap
 * the run hands the new program to prepare_restart and reports success; the restart itself happens
 * elsewhere.
 */
#include "updater/pipeline.hpp"

#include "common/fs.hpp"
#include "updater/download.hpp"
#include "updater/manifest_fetch.hpp"
#include "updater/manifest_trust.hpp"
#include "updater/package_check.hpp"
#include "updater/restart.hpp"
#include "updater/swap.hpp"
#include "updater/update_log.hpp"

#include <atomic>
#include <cstdint>

namespace orvan::updater {

namespace {

namespace fs = std::filesystem;

// Every run writes the same package file and replaces the same program, so
// only one may be under way; once one has put a new program in place, the
// process is about to restart into it and takes no other.
enum class RunState : std::uint8_t { Idle, Running, Installed };
// Goes from Idle to Running, then back to Idle on failure or on to Installed. Only
// reset_update_state leaves Installed.
std::atomic<RunState> run_state{RunState::Idle};

class RunClaim {
public:
    RunClaim() {
        RunState seen = RunState::Idle;
        // The test and the change are one atomic step, so two simultaneous requests cannot both
        // succeed. On refusal the exchange writes the state it found into seen, which holder()
        // then returns; on success seen stays Idle.
        claimed_ = run_state.compare_exchange_strong(seen, RunState::Running);
        seen_ = seen;
    }
    ~RunClaim() {
        // A refused claim must not touch the state, or it would free the run that holds it.
        if (claimed_ && !installed_)
            run_state = RunState::Idle;
    }
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;

    bool claimed() const { return claimed_; }
    // What held the claim when this one was refused.
    RunState holder() const { return seen_; }
    void installed() {
        installed_ = true;
        run_state = RunState::Installed;
    }

private:
    bool claimed_ = false;
    bool installed_ = false;
    RunState seen_ = RunState::Idle;
};

// The arguments come phase first, while UpdateFailure stores the message first. announce keeps its
// default of true.
std::unexpected<UpdateFailure> failure(std::string phase, std::string message, bool manual) {
    return std::unexpected(UpdateFailure{std::move(message), std::move(phase), manual});
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// One run's reporting and logging.
struct Run {
    // Refers to the coroutine's own request parameter, which lives in its frame across every
    // co_await.
    const UpdateRequest& request;

    void progress(std::string phase, std::optional<double> percent, std::string message) const {
        if (request.reporter.progress)
            request.reporter.progress({std::move(phase), percent, std::move(message)});
    }
    void log(std::string_view stage, std::string_view detail) const {
        append_update_log(request.data_dir, stage, detail);
    }
};

} // namespace

std::optional<double> download_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    // A zero total would divide by zero below, so it counts as unknown.
    if (!total || *total == 0)
        return std::nullopt;
    // The download fills the bar to 95, leaving 96, 99 and 100 for the later phases: 50 of 200
    // bytes gives 23.75. The cap covers a server that sends more than it announced.
    double percent = static_cast<double>(received) / static_cast<double>(*total) * 95.0;
    return percent > 95.0 ? 95.0 : percent;
}

asio::awaitable<std::expected<void, UpdateFailure>> run_update(UpdateRequest request) {
    RunClaim claim;
    if (!claim.claimed()) {
        // The last false is announce: this request fails without disturbing the reports of the run
        // that holds the claim.
        UpdateFailure refused{claim.holder() == RunState::Installed
                                  ? "新版本已安装，正在等待重启，本次更新请求已拒绝"
                                  : "已有一个更新正在进行，本次更新请求已拒绝",
                              "check", false, false};
        co_return std::unexpected(std::move(refused));
    }
    const Run run{request};
    // One copy of the settings serves the whole run, so the host list, keys and limits stay
    // consistent across the waits.
    const UpdaterSettings settings = current_settings();

    // check
    run.progress("check", std::nullopt, "正在获取更新清单…");
    auto fetched = co_await fetch_manifest(request.core_slot, settings);
    if (!fetched) {
        run.log("CHECK_FAILED", "清单拉取失败: " + fetched.error());
        co_return failure("check", std::move(fetched.error()), false);
    }
    const UpdateManifest& manifest = *fetched;
    run.log("CHECK_OK", "version=" + manifest.version + " url=" + manifest.url);

    // The manifest is still unverified here, so its URL and version can only end the run at this
    // point. Nothing is fetched from that URL until the signature has been verified.
    if (!package_url_allowed(manifest.url, settings.package_hosts)) {
        std::string message = "更新包地址不在白名单（" + manifest.url + "）";
        run.log("VERIFY_MANIFEST_FAILED", message);
        co_return failure("verify_manifest", std::move(message), true);
    }
    // An equal version is refused as well as a lower one: running 1.4.0 and offered 1.4.0, the run
    // ends here.
    if (compare_versions(manifest.version, request.running_version) <= 0) {
        std::string message = "清单版本 " + manifest.version + " 未高于当前 " +
                              request.running_version + "（防降级拒绝）";
        run.log("CHECK_NONE", message);
        co_return failure("check", std::move(message), false);
    }
    // A forced update changes nothing in this run except for this log line.
    if (update_forced(manifest, request.running_version))
        run.log("CHECK_FORCED",
                "current=" + request.running_version + " < min_version=" + manifest.min_version);

    // verify_manifest
    run.progress("verify_manifest", std::nullopt, "正在校验清单签名…");
    auto trusted = verify_manifest_signature(manifest, settings);
    if (!trusted) {
        run.log("VERIFY_MANIFEST_FAILED", trusted.error());
        co_return failure("verify_manifest", std::move(trusted.error()), true);
    }
    run.log("VERIFY_MANIFEST_OK",
            "key_slot=" + trusted->slot + " pub_sha256=" + trusted->key_sha256);

    // A program the user cannot replace (a system install) is refused before
    // the package is fetched for nothing.
    const fs::path update_dir = request.data_dir / "update";
    const fs::path package = update_dir / "orvan.new.exe";
    const SwapPaths paths = swap_paths(package, settings);
    if (auto writable = check_program_folder(paths); !writable) {
        run.log("SWAP_FAILED", writable.error());
        co_return failure("swap", std::move(writable.error()), false);
    }

    // download
    (void)create_private_dirs(update_dir);
    run.progress("download", 0.0, "正在下载更新包…");
    run.log("DOWNLOAD_START", manifest.url);
    // Captures run by reference, which holds because run stays in the coroutine frame while the
    // download is awaited.
    DownloadProgress on_progress = [&run](std::uint64_t received,
                                          std::optional<std::uint64_t> total) {
        run.progress("download", download_percent(received, total),
                     "正在下载更新包… " + std::to_string(received) + " 字节");
    };
    auto downloaded =
        co_await download_package(manifest.url, package, on_progress, settings.limits);
    // Whatever part of the package was written is removed, as on each later failure up to the
    // swap.
    if (!downloaded) {
        remove_quietly(package);
        std::string message = "更新包下载失败（重试 " + std::to_string(downloaded.error().retries) +
                              " 次后）：" + downloaded.error().error;
        run.log("DOWNLOAD_FAILED", message);
        co_return failure("download", std::move(message), false);
    }
    run.log("DOWNLOAD_OK", downloaded->string());

    // verify_file
    run.progress("verify_file", 96.0, "正在校验更新包完整性…");
    auto digest = file_sha256(*downloaded);
    if (!digest) {
        remove_quietly(*downloaded);
        run.log("SHA_MISMATCH", "无法计算摘要: " + digest.error());
        co_return failure("verify_file", std::move(digest.error()), true);
    }
    // A comparison of text, so manifest.sha256 must be in the lower-case form that file_sha256
    // returns. This ties the file to the manifest whose signature was verified above.
    if (*digest != manifest.sha256) {
        remove_quietly(*downloaded);
        std::string message = "更新包 SHA256 与清单不符（清单 " + manifest.sha256 + " 实际 " +
                              *digest + "），已删除可疑文件";
        run.log("SHA_MISMATCH", message);
        co_return failure("verify_file", std::move(message), true);
    }
    run.log("SHA_OK", *digest);
    // Comes after the digest, so a damaged download is reported as a mismatch and not as a wrong
    // file type.
    if (auto elf = check_elf_executable(*downloaded); !elf) {
        remove_quietly(*downloaded);
        run.log("ELF_CHECK", "Failed（fail-closed）: " + elf.error());
        co_return failure("verify_file",
                          "更新包不是 x86-64 ELF 可执行程序（" + elf.error() + "），已拒绝安装。" +
                              settings.manual_download_hint,
                          true);
    }
    run.log("ELF_CHECK", "Valid");

    // swap
    run.progress("swap", 99.0, "正在替换程序并重启…");
    auto swapped = swap_executable(paths, manifest.version, request.data_dir, settings.limits);
    if (!swapped) {
        remove_quietly(*downloaded);
        run.log("SWAP_FAILED", swapped.error());
        co_return failure("swap", std::move(swapped.error()), false);
    }
    // Set as soon as the swap succeeds, ahead of the reporting: should a later step throw, the
    // destructor still leaves the state at Installed and no second run replaces the program.
    claim.installed();
    prepare_restart({paths.target, manifest.version});
    run.log("COMPLETE_OK", "version=" + manifest.version + " deferred=false");
    run.progress("done", 100.0, "升级完成，即将重启…");
    if (request.reporter.result)
        request.reporter.result(
            {true, "done", "新版本 " + manifest.version + " 已就绪，即将重启", false});
    co_return std::expected<void, UpdateFailure>{};
}

namespace testing {

// Both parts are needed: with the state alone reset, exec_updated_program would still find the
// earlier restart.
void reset_update_state() {
    run_state = RunState::Idle;
    forget_prepared_restart();
}

} // namespace testing

} // namespace orvan::updater
