// The update commands through the dispatcher the windows use, against the
// loopback update server: manifests signed with the minisign tool, packages
// that are small programs of their own, and a copy of a program folder to
// update.

#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "shell/recording_shell.hpp"
#include "start/launch.hpp"
#include "update_server.hpp"
#include "updater/package_check.hpp"
#include "updater/pipeline.hpp"
#include "updater/restart.hpp"
#include "updater/update_log.hpp"
#include "updater/update_settings.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

#include <fcntl.h>
#include <future>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <thread>

namespace orvan::updater {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using commands::ReplyOutcome;
using shell::RecordingShell;

constexpr std::size_t kPackageSize = 1'300'000;
const std::string kHint = "请到 orvan.app/download.html 手动下载";

struct Published {
    std::string version = "0.7.0";
    std::string notes = "新功能";
    std::string pub_date = "2026-05-01";
    std::string min_version;
    std::string url;
    std::string sha256;
    std::string signature;
};

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_update_state();
        fs::create_directories(program.parent_path());
        fs::copy_file(UPDATER_FAKE_OLD, program);
        old_program = slurp_file(program);

        UpdaterSettings s = built_in_settings();
        s.key_slots = {{"primary", key.public_key()}, {"prev", ""}};
        s.package_hosts = {server.host()};
        s.executable = program;
        s.limits.retry_pauses = {10ms, 10ms, 10ms};
        testing::replace_settings(s);
        settings = s;

        fresh_state();
    }
    // A new program state with its core open, a new shell, and the manifest
    // address of this test.
    void fresh_state() {
        state.reset();
        shell = std::make_shared<RecordingShell>();
        auto core = api::open_ephemeral_core(data_dir);
        ASSERT_TRUE(core);
        state = std::make_unique<commands::AppState>(data_dir, shell);
        state->core_slot().offer(std::move(*core));
        ::setenv("ORVAN_UPDATE_URL", server.url("latest.json").c_str(), 1);
    }
    void TearDown() override {
        state.reset();
        ::unsetenv("ORVAN_UPDATE_URL");
        testing::restore_built_in_settings();
        testing::reset_update_state();
    }

    ReplyOutcome call(const std::string& name, commands::AppState* on = nullptr) {
        return commands::testing::call_and_wait(on ? *on : *state, name);
    }

    // Puts the package on the server and a manifest naming it, signed over
    // the fields as published; `change` sets fields before the missing ones
    // (url, sha256, signature) are filled in.
    Published publish(std::string package, std::function<void(Published&)> change = {},
                      std::string_view url_options = {}) {
        Published m;
        if (change)
            change(m);
        server.put("orvan-0.7.0.bin", package);
        fs::path local = dir / "package-as-published";
        put_file(local, package);
        if (m.url.empty())
            m.url = server.url("orvan-0.7.0.bin", url_options);
        if (m.sha256.empty())
            m.sha256 = *file_sha256(local);
        if (m.signature.empty())
            m.signature = key.sign(m.url + "\n" + m.sha256 + "\n" + m.version + "\n" + m.pub_date);
        put_manifest(m);
        return m;
    }
    void put_manifest(const Published& m) {
        nlohmann::json doc = {
            {"version", m.version},         {"notes", m.notes}, {"pub_date", m.pub_date},
            {"min_version", m.min_version}, {"url", m.url},     {"sha256", m.sha256},
            {"signature", m.signature}};
        server.put("latest.json", doc.dump());
    }
    // Reads of the package end after half a second without data.
    void short_idle_limit() {
        auto s = settings;
        s.limits.read_idle_timeout = 500ms;
        testing::replace_settings(s);
    }
    std::string new_program() const {
        fs::path p = dir / "new-program";
        padded_copy(UPDATER_FAKE_NEW, p, kPackageSize);
        return slurp_file(p);
    }

    std::vector<std::string> log_stages() const {
        std::vector<std::string> stages;
        for (const auto& line : read_lines(update_log_path(data_dir))) {
            auto open = line.find("] [");
            if (open != std::string::npos)
                stages.push_back(line.substr(open + 3, line.find(']', open + 3) - open - 3));
        }
        return stages;
    }
    std::string log_text() const { return slurp_file(update_log_path(data_dir)); }

    std::vector<nlohmann::json> events(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : shell->events())
            if (e.name == name)
                out.push_back(nlohmann::json::parse(e.json));
        return out;
    }

    // A failed update: the answer, the one result event, the old program in
    // place and no package left.
    void expect_refused(const std::string& phase, const std::string& message, bool manual) {
        auto outcome = call("perform_update");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, phase + "|" + message);
        auto results = events("update-result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], nlohmann::json({{"ok", false},
                                              {"phase", phase},
                                              {"message", message},
                                              {"manualFallback", manual}}));
        EXPECT_EQ(slurp_file(program), old_program);
        EXPECT_FALSE(fs::exists(data_dir / "update" / "orvan.new.exe"));
        EXPECT_FALSE(fs::exists(data_dir / "update" / "orvan.new.exe.part"));
        EXPECT_FALSE(fs::exists(program.parent_path() / "orvan.new"));
        EXPECT_FALSE(prepared_restart());
        EXPECT_TRUE(shell->exit_requests().empty());
    }

    MinisignKey key;
    UpdateServer server;
    TempDir dir;
    fs::path data_dir = dir / "data";
    fs::path program = dir / "prog" / "orvan";
    std::string old_program;
    UpdaterSettings settings;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::unique_ptr<commands::AppState> state;
};

TEST_F(UpdateCommands, CheckUpdateOffersOnlyANewerVersion) {
    publish(new_program(), [&](Published& m) { m.min_version = "0.6.1"; });
    auto offer = call("check_update");
    ASSERT_TRUE(offer.ok) << offer.text;
    EXPECT_EQ(offer.text, R"({"version":"0.7.0","notes":"新功能","url":")" +
                              server.url("orvan-0.7.0.bin") +
                              R"(","forced":true,"minVersion":"0.6.1"})");

    publish(new_program(), [&](Published& m) { m.version = std::string(program_version()); });
    auto none = call("check_update");
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(none.text, "null");

    server.put("latest.json", "{");
    auto bad = call("check_update");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.text.starts_with("latest.json 解析失败: ")) << bad.text;

    commands::AppState locked(data_dir, shell);
    auto early = call("check_update", &locked);
    EXPECT_EQ(early.text, "应用核心尚未就绪（主密码解锁前不可用）");

    // A check is no update: it writes no log and tells the pages nothing.
    EXPECT_FALSE(fs::exists(update_log_path(data_dir)));
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(UpdateCommands, AWholeUpdateReplacesTheProgramAndAsksToExit) {
    const std::string package = new_program();
    publish(package, [&](Published& m) { m.min_version = "0.6.5"; });
    auto started = std::chrono::steady_clock::now();
    auto outcome = call("perform_update");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(outcome.text, "null");

    EXPECT_EQ(slurp_file(program), package);
    EXPECT_FALSE(fs::exists(data_dir / "update" / "orvan.new.exe"));
    auto restart = prepared_restart();
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->program, program);
    EXPECT_EQ(restart->version, "0.7.0");

    EXPECT_EQ(log_stages(), (std::vector<std::string>{
                                "CHECK_OK", "CHECK_FORCED", "VERIFY_MANIFEST_OK", "DOWNLOAD_START",
                                "DOWNLOAD_OK", "SHA_OK", "ELF_CHECK", "SWAP_OK", "COMPLETE_OK"}));
    EXPECT_NE(log_text().find("[CHECK_FORCED] current=0.6.0 < min_version=0.6.5"),
              std::string::npos);
    EXPECT_NE(log_text().find("[VERIFY_MANIFEST_OK] key_slot=primary pub_sha256="),
              std::string::npos);
    EXPECT_NE(log_text().find("[COMPLETE_OK] version=0.7.0 deferred=false"), std::string::npos);

    // The progress in order: each phase once, the download's own reports
    // between its start and the file check.
    std::vector<std::pair<std::string, std::string>> phases;
    for (const auto& p : events("update-progress"))
        if (phases.empty() || phases.back().first != p["phase"])
            phases.emplace_back(p["phase"], p["message"]);
    EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::string>>{
                          {"check", "正在获取更新清单…"},
                          {"verify_manifest", "正在校验清单签名…"},
                          {"download", "正在下载更新包…"},
                          {"verify_file", "正在校验更新包完整性…"},
                          {"swap", "正在替换程序并重启…"},
                          {"done", "升级完成，即将重启…"}}));
    auto progress = events("update-progress");
    EXPECT_EQ(progress.front()["percent"], nullptr);
    EXPECT_EQ(progress.back(),
              nlohmann::json(
                  {{"phase", "done"}, {"percent", 100.0}, {"message", "升级完成，即将重启…"}}));
    auto last_download = std::find_if(progress.rbegin(), progress.rend(),
                                      [](const auto& p) { return p["phase"] == "download"; });
    EXPECT_EQ(*last_download, nlohmann::json({{"phase", "download"},
                                              {"percent", 95.0},
                                              {"message", "正在下载更新包… 1300000 字节"}}));
    auto results = events("update-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], nlohmann::json({{"ok", true},
                                          {"phase", "done"},
                                          {"message", "新版本 0.7.0 已就绪，即将重启"},
                                          {"manualFallback", false}}));
    // The result comes after the last progress report.
    EXPECT_EQ(shell->events().back().name, "update-result");

    // A second request while the restart is pending is refused quietly.
    auto again = call("perform_update");
    EXPECT_EQ(again.text, "check|新版本已安装，正在等待重启，本次更新请求已拒绝");
    EXPECT_EQ(events("update-result").size(), 1u);

    for (int i = 0; i < 100 && shell->exit_requests().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shell->exit_requests(), std::vector<int>{0});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
}

TEST_F(UpdateCommands, TrustRefusals) {
    const std::string package = new_program();
    struct Case {
        std::string name;
        std::function<void()> publish_it;
        std::string phase;
        std::string message;
        bool manual;
        std::string stage;
    };
    MinisignKey other;
    const std::string not_verified =
        "更新清单签名校验失败（公钥[primary]验签失败: The signature verification failed），"
        "已拒绝安装。" +
        kHint;
    const std::vector<Case> cases = {
        {"tampered package",
         [&] {
             publish(package);
             server.put("orvan-0.7.0.bin", new_program() + "x");
         },
         "verify_file", "", true, "SHA_MISMATCH"},
        {"digest not the package's",
         [&] { publish(package, [&](Published& m) { m.sha256 = std::string(64, 'a'); }); },
         "verify_file", "更新包 SHA256 与清单不符（清单 " + std::string(64, 'a') + " 实际 ", true,
         "SHA_MISMATCH"},
        {"a field changed after signing",
         [&] {
             auto m = publish(package);
             m.notes = "不签名的说明可以改";
             m.pub_date = "2027-01-01";
             put_manifest(m);
         },
         "verify_manifest", not_verified, true, "VERIFY_MANIFEST_FAILED"},
        {"signed over the raw, not the normalised, fields",
         [&] {
             Published m;
             m.version = " v0.7.0";
             m.url = server.url("orvan-0.7.0.bin");
             fs::path local = dir / "raw";
             put_file(local, package);
             m.sha256 = ascii_upper(*file_sha256(local));
             m.signature = key.sign(m.url + "\n" + m.sha256 + "\n" + m.version + "\n" + m.pub_date);
             server.put("orvan-0.7.0.bin", package);
             put_manifest(m);
         },
         "verify_manifest", not_verified, true, "VERIFY_MANIFEST_FAILED"},
        {"another key",
         [&] { publish(package, [&](Published& m) { m.signature = other.sign("x"); }); },
         "verify_manifest",
         "更新清单签名校验失败（公钥[primary]验签失败: The signature was created with a different "
         "key than the one provided），已拒绝安装。" +
             kHint,
         true, "VERIFY_MANIFEST_FAILED"},
        {"no signature", [&] { publish(package, [&](Published& m) { m.signature = " "; }); },
         "verify_manifest", "更新清单签名缺失（服务器发布异常），已拒绝安装。" + kHint, true,
         "VERIFY_MANIFEST_FAILED"},
        {"a signature cut short",
         [&] {
             auto m = publish(package);
             m.signature.resize(m.signature.size() / 2);
             put_manifest(m);
         },
         "verify_manifest", "更新清单签名格式非法: Invalid encoding in minisign data。" + kHint,
         true, "VERIFY_MANIFEST_FAILED"},
        {"package over http",
         [&] {
             publish(package,
                     [&](Published& m) { m.url = "http://" + server.host() + "/orvan-0.7.0.bin"; });
         },
         "verify_manifest", "更新包地址不在白名单（http://" + server.host() + "/orvan-0.7.0.bin）",
         true, "VERIFY_MANIFEST_FAILED"},
        {"package from another host",
         [&] {
             publish(package, [&](Published& m) { m.url = "https://localhost/orvan-0.7.0.bin"; });
         },
         "verify_manifest", "更新包地址不在白名单（https://localhost/orvan-0.7.0.bin）", true,
         "VERIFY_MANIFEST_FAILED"},
        {"not a program", [&] { publish(filler(kPackageSize)); }, "verify_file",
         "更新包不是 x86-64 ELF 可执行程序（不是 ELF 文件），已拒绝安装。" + kHint, true,
         "ELF_CHECK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_state();
        fs::remove_all(data_dir / "updater");
        c.publish_it();
        auto outcome = call("perform_update");
        ASSERT_FALSE(outcome.ok);
        auto bar = outcome.text.find('|');
        EXPECT_EQ(outcome.text.substr(0, bar), c.phase);
        std::string message = outcome.text.substr(bar + 1);
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        auto results = events("update-result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["message"], message);
        EXPECT_EQ(results[0]["manualFallback"], c.manual);
        EXPECT_EQ(log_stages().back(), c.stage);
        EXPECT_EQ(slurp_file(program), old_program);
        EXPECT_FALSE(fs::exists(data_dir / "update" / "orvan.new.exe"));
        EXPECT_FALSE(prepared_restart());
    }
}

TEST_F(UpdateCommands, DownloadAndSwapFailuresKeepTheOldProgram) {
    testing::replace_settings([&] {
        auto s = settings;
        s.limits.size_cap = 1'200'000;
        return s;
    }());
    publish(new_program());
    expect_refused("download", "更新包下载失败（重试 3 次后）：响应体积 1300000 超过硬顶 1200000",
                   false);
    EXPECT_EQ(log_stages().back(), "DOWNLOAD_FAILED");
}

TEST_F(UpdateCommands, AStalledDownloadEndsOnTime) {
    short_idle_limit();
    publish(new_program(), {}, "stall=body");
    expect_refused("download", "更新包下载失败（重试 3 次后）：读空闲超时（0.5s）", false);
}

TEST_F(UpdateCommands, ADroppedDownloadResumesWithANewRequest) {
    const std::string package = new_program();
    publish(package, {}, "drop=400000,dropfirst=1");
    auto outcome = call("perform_update");
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_EQ(slurp_file(program), package);
}

TEST_F(UpdateCommands, APackageRedirectedToHttpIsNotFollowed) {
    publish(new_program(), {},
            "status=302,loc=http%3A%2F%2F" + server.host() + "%2Forvan-0.7.0.bin");
    expect_refused("download", "更新包下载失败（重试 3 次后）：HTTP 302: 更新包拉取被拒", false);
}

TEST_F(UpdateCommands, ANewProgramThatCannotStartIsNotInstalled) {
    std::string failing = (dir / "failing").string();
    padded_copy(UPDATER_FAKE_FAIL, failing, kPackageSize);
    publish(slurp_file(failing));
    expect_refused("swap", "新程序自检失败（退出码 3），已保留当前版本", false);
    EXPECT_EQ(log_stages().back(), "SWAP_FAILED");
}

TEST_F(UpdateCommands, AnUnwritableProgramFolderIsRefusedBeforeTheDownload) {
    publish(new_program());
    fs::path folder = program.parent_path();
    bool read_only = false;
    if (::geteuid() != 0) {
        fs::permissions(folder, fs::perms(0555));
        read_only = true;
    } else {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            read_only = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    if (!read_only)
        GTEST_SKIP() << "this file system cannot make a folder read-only for root";
    auto outcome = call("perform_update");
    if (::geteuid() != 0) {
        fs::permissions(folder, fs::perms(0755));
    } else {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
    }
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.text.starts_with("swap|程序目录 " + folder.string() + " 不可写（"))
        << outcome.text;
    EXPECT_TRUE(outcome.text.ends_with("请用安装 Orvan 的软件包管理器更新")) << outcome.text;
    EXPECT_EQ(slurp_file(program), old_program);
    // Refused before the package was asked for.
    for (const auto& r : server.requests())
        EXPECT_EQ(r["request"].get<std::string>().find("orvan-0.7.0.bin"), std::string::npos);
}

TEST_F(UpdateCommands, ManifestsThatAreRefused) {
    struct Case {
        std::string name;
        std::function<void()> publish_it;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"same version",
         [&] { publish(new_program(), [&](Published& m) { m.version = "0.6.0"; }); },
         "check|清单版本 0.6.0 未高于当前 0.6.0（防降级拒绝）"},
        {"negative version",
         [&] { publish(new_program(), [&](Published& m) { m.version = "-1.0"; }); },
         "check|清单版本 -1.0 未高于当前 0.6.0（防降级拒绝）"},
        {"100-part version without signature",
         [&] {
             std::string v = "0.6";
             for (int i = 0; i < 98; ++i)
                 v += ".1";
             publish(new_program(), [&](Published& m) {
                 m.version = v;
                 m.signature = " ";
             });
         },
         "verify_manifest|更新清单签名缺失（服务器发布异常），已拒绝安装。" + kHint},
        {"100 MB",
         [&] {
             server.put("latest.json", R"({"version":"9","notes":"@PAD@"})");
             ::setenv("ORVAN_UPDATE_URL", server.url("latest.json", "pad=104857600").c_str(), 1);
         },
         "check|协议层: 协议响应异常: 清单响应超过 1048576 字节上限"},
        {"deeply nested", [&] { server.put("latest.json", std::string(1'000'000, '[')); },
         "check|latest.json 解析失败: nesting deeper than 64 levels"},
        {"manifest over http",
         [&] {
             ::setenv("ORVAN_UPDATE_URL", ("http://" + server.host() + "/latest.json").c_str(), 1);
         },
         "check|协议层: 协议响应异常: 升级探测仅支持 https"},
        {"manifest redirected to http",
         [&] {
             ::setenv("ORVAN_UPDATE_URL",
                      server
                          .url("latest.json",
                               "status=301,loc=http%3A%2F%2F" + server.host() + "%2Fl.json")
                          .c_str(),
                      1);
         },
         "check|协议层: 协议响应异常: HTTP 301: 更新清单拉取被拒"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_state();
        c.publish_it();
        auto outcome = call("perform_update");
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, c.answer);
        EXPECT_EQ(events("update-result").size(), 1u);
        EXPECT_EQ(slurp_file(program), old_program);
        // Nothing but the log is written.
        EXPECT_FALSE(fs::exists(data_dir / "update"));
    }
}

TEST_F(UpdateCommands, BeforeTheCoreIsOpenTheUpdateFailsInCheck) {
    publish(new_program());
    state = std::make_unique<commands::AppState>(data_dir, shell);
    expect_refused("check", "应用核心尚未就绪（主密码解锁前不可用）", false);
    EXPECT_NE(log_text().find("[CHECK_FAILED] 清单拉取失败: 应用核心尚未就绪"), std::string::npos);
}

TEST_F(UpdateCommands, OneUpdateAtATime) {
    short_idle_limit();
    publish(new_program(), {}, "stall=body");
    auto first = std::async(std::launch::async, [&] { return call("perform_update"); });
    // Wait until the first run is downloading.
    for (int i = 0; i < 200; ++i) {
        auto progress = events("update-progress");
        if (!progress.empty() && progress.back()["phase"] == "download")
            break;
        std::this_thread::sleep_for(10ms);
    }
    auto second = call("perform_update");
    EXPECT_EQ(second.text, "check|已有一个更新正在进行，本次更新请求已拒绝");
    auto first_outcome = first.get();
    EXPECT_EQ(first_outcome.text, "download|更新包下载失败（重试 3 次后）：读空闲超时（0.5s）");
    // Only the first run told the pages how it ended.
    EXPECT_EQ(events("update-result").size(), 1u);
    // And the next request, after it, runs.
    testing::replace_settings(settings);
    publish(new_program());
    EXPECT_TRUE(call("perform_update").ok);
}

// The whole road in a program of its own: check_update, perform_update, the
// exit request, and the new program started in its place with the same
// arguments.
class WholeRun : public UpdateCommands {
protected:
    // Runs update-probe (as "orvan" in a folder of its own) against a
    // manifest offering `package` as `version`.
    orvan::testing::CommandResult run_probe(const std::string& package,
                                            const std::string& version) {
        fs::create_directories(probe.parent_path());
        // A link, not a copy, of the large test build: the update renames its
        // new program over the name and leaves the build's own file alone.
        std::error_code linked;
        fs::create_hard_link(UPDATE_PROBE, probe, linked);
        if (linked)
            fs::copy_file(UPDATE_PROBE, probe);
        publish(package, [&](Published& m) { m.version = version; });
        fs::create_directories(probe_data);
        return orvan::testing::run_program(
            // Without a display: the program as built, once restarted into,
            // must end at once instead of opening its windows.
            {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
             "ORVAN_UPDATE_URL=" + server.url("latest.json"), probe.string(),
             "--data-dir=" + probe_data.string(), "--trust-ca=" + ca(), "--key=" + key.public_key(),
             "--host=" + server.host()},
            {}, kProbeEnds);
    }
    // The probe ends by itself: its download, self-check and exit request
    // each have limits of their own. With the program as built it moves
    // 200 MB through a sanitizer build and starts that build twice, 36 s at
    // load 20 and past 120 s on a machine loaded more; this only guards
    // against a hang.
    static constexpr std::chrono::seconds kProbeEnds{600};
    static std::string ca() { return orvan::testing::test_env("ORVAN_TEST_CA"); }

    // What the probe said of the update, before it restarted.
    void expect_updated(const std::string& output, const std::string& version) {
        EXPECT_NE(output.find("check_update: ok {\"version\":\"" + version + "\""),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("perform_update: ok null"), std::string::npos) << output;
        EXPECT_NE(output.find("exit request: 0"), std::string::npos) << output;
        EXPECT_NE(output.find(R"("event":"update-result","payload":{"ok":true,"phase":"done")"),
                  std::string::npos)
            << output;
        auto log = slurp_file(update_log_path(probe_data));
        EXPECT_NE(log.find("[COMPLETE_OK] version=" + version + " deferred=false"),
                  std::string::npos)
            << log;
    }

    // The program file's digest. Compared as bytes, a program that was not
    // replaced (the 500 MB probe itself) made the failed comparison print and
    // compare both programs whole, past the test's own guard.
    static std::string digest(const fs::path& file) {
        return file_sha256(file).value_or("unreadable");
    }

    fs::path probe = dir / "probe" / "orvan";
    fs::path probe_data = dir / "probe-data";
};

TEST_F(WholeRun, AProgramUpdatesItselfAndRestarts) {
    padded_copy(UPDATE_RESTARTED_PROGRAM, dir / "restarted", kPackageSize);
    const std::string package = slurp_file(dir / "restarted");
    auto ran = run_probe(package, "0.7.0");
    ASSERT_EQ(ran.exit_status, 0) << ran.output;
    expect_updated(ran.output, "0.7.0");

    EXPECT_EQ(digest(probe), digest(dir / "restarted"));
    EXPECT_EQ(read_lines(probe_data / "started.txt"),
              (std::vector<std::string>{"version=0.7.0", probe.string(),
                                        "--data-dir=" + probe_data.string(), "--trust-ca=" + ca(),
                                        "--key=" + key.public_key(), "--host=" + server.host(),
                                        "--upgraded", "0.7.0"}));
    auto log = slurp_file(update_log_path(probe_data));
    auto complete = log.find("[COMPLETE_OK] version=0.7.0 deferred=false");
    auto boot = log.find("[UPGRADED_BOOT] version=0.7.0 exe_dir=" + probe.parent_path().string());
    EXPECT_NE(boot, std::string::npos) << log;
    EXPECT_LT(complete, boot);
}

// The package is the program itself as the build makes it, at the next
// version: it passes the form check and its own "--version", takes the
// running program's place and is what runs after the restart.
TEST_F(WholeRun, TheProgramAsBuiltIsInstalledAndRestartedInto) {
    fs::path built = dir / "orvan-next";
    // Grown to the download's minimum when the build is smaller.
    padded_copy(ORVAN_NEXT_PROGRAM, built, kPackageSize);
    const std::string package = slurp_file(built);
    ASSERT_TRUE(check_elf_executable(built));
    auto ran = run_probe(package, ORVAN_NEXT_VERSION);
    expect_updated(ran.output, ORVAN_NEXT_VERSION);
    EXPECT_EQ(digest(probe), digest(built));
    // The new program's start is what ended the run: with no display to open
    // its windows on, it says so, last, and ends as a failed start does.
    EXPECT_EQ(ran.exit_status, start::kExitStartFailed) << ran.output;
    EXPECT_TRUE(ran.output.ends_with("Orvan needs a graphical session (DISPLAY or "
                                     "WAYLAND_DISPLAY)\n"))
        << ran.output;
}

} // namespace
} // namespace orvan::updater
