// The start before any window: the lines the user reads on the error
// stream, the exit codes of the ways it stops, the lock that keeps a second
// process off the store, and the files it reads that may be damaged.

#include "api/ui_config.hpp"
#include "crypto/secrets_file.hpp"
#include "start/launch.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::start {
namespace {

namespace fs = std::filesystem;
using orvan::testing::put_file;
using orvan::testing::slurp_file;
using orvan::testing::TempDir;

// Reads the permission bits without following a link. The struct starts zeroed, so a path that
// does not exist gives 0 and fails the comparison instead of giving a stray value.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Every start here goes through launch(), either with an explicit directory from launch_in() or
// with the bare inputs(), where what exists on disk decides. A successful start keeps its lock for
// as long as the returned Launch lives, so a test that starts twice must mind that lifetime.
class LaunchTest : public ::testing::Test {
protected:
    // Both candidate directories lie under the test's own root, so no start reaches the real home.
    // Neither is created here: a test makes the ones it needs, since their presence is part of
    // what is tested.
    DataDirInputs inputs(std::vector<std::string> args = {}) const {
        DataDirInputs in;
        in.args = std::move(args);
        in.exe_dir = root / "exe";
        in.per_user_dir = root / "home" / "Orvan";
        return in;
    }
    std::expected<Launch, int> launch(const DataDirInputs& in) {
        // Emptied first, so that a test with several starts compares only the lines of the last
        // one.
        err.str("");
        return prepare_launch(in, std::chrono::steady_clock::now(), err);
    }
    std::expected<Launch, int> launch_in(const fs::path& dir) {
        return launch(inputs({"--data-dir=" + dir.string()}));
    }

    TempDir root{"orvan-launch"};
    std::ostringstream err;
};

TEST_F(LaunchTest, AnExplicitDirectoryIsCreatedPrivatelyAndLocked) {
    const auto dir = root / "a" / "b" / "data";
    auto launched = launch_in(dir);
    ASSERT_TRUE(launched) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(mode_of(dir), 0700u);
    // The parents made on the way are as private as the directory itself.
    EXPECT_EQ(mode_of(root / "a"), 0700u);
    EXPECT_EQ(launched->db_path(), dir / "orvan.db");
    EXPECT_EQ(launched->cred_mode, "dpapi");
    const auto facts = launched->facts();
    EXPECT_EQ(facts.data_mode, "explicit");
    EXPECT_EQ(facts.migrated_from, std::nullopt);
    EXPECT_EQ(facts.data_note, std::nullopt);
    EXPECT_EQ(mode_of(dir / kInstanceLockFileName), 0600u);
    // The whole content is compared: the process number in decimal and one newline.
    EXPECT_EQ(slurp_file(dir / kInstanceLockFileName), std::to_string(::getpid()) + "\n");
}

TEST_F(LaunchTest, ADirectoryThatCannotBeCreatedStopsWith101) {
    // A plain file stands where a parent directory is needed. This fails for every user, root
    // included, which a directory without write permission would not.
    put_file(root / "file", "x");
    auto launched = launch_in(root / "file" / "data");
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), kExitStartFailed);
    EXPECT_TRUE(err.str().starts_with("Orvan：数据目录创建失败：")) << err.str();
    const auto line = err.str();
    // The system's reason follows the prefix and is not compared, but it must not break the
    // message into several lines.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(slurp_file(root / "file"), "x");
}

// Both starts run in this one process, so the lock has to refuse a second holder even here; POSIX
// record locks taken with fcntl would let it through. It is also why the refusal names the test's
// own process number.
TEST_F(LaunchTest, ASecondProcessOnTheSameStoreIsRefused) {
    const auto dir = root / "data";
    auto first = launch_in(dir);
    ASSERT_TRUE(first);
    put_file(dir / "orvan.db", "the store");

    auto second = launch_in(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kExitStoreFailed);
    EXPECT_EQ(err.str(), "Orvan：数据目录正被另一个 Orvan 进程使用（进程 " +
                             std::to_string(::getpid()) + "）：" + dir.string() + "\n");
    EXPECT_EQ(slurp_file(dir / "orvan.db"), "the store");

    // Once the first has ended, the next start goes ahead.
    { auto ended = std::move(first); }
    // The block above moves the first Launch into a local that ends at the closing brace, and that
    // releases the lock. Without it this start would be refused like the second.
    EXPECT_TRUE(launch_in(dir)) << err.str();
}

// Writing the process number through the link would destroy the file it points to, so the start
// must stop and leave both the link and its target as they were.
TEST_F(LaunchTest, ALockFileThatIsNotOursIsNeverFollowed) {
    const auto dir = root / "data";
    fs::create_directories(dir);
    put_file(root / "victim", "precious");
    fs::create_symlink(root / "victim", dir / kInstanceLockFileName);
    auto linked = launch_in(dir);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), kExitStoreFailed);
    EXPECT_EQ(err.str(), "Orvan：无法锁定数据目录（是符号链接）：" +
                             (dir / kInstanceLockFileName).string() + "\n");
    EXPECT_EQ(slurp_file(root / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / kInstanceLockFileName));

    // A lock file holding anything at all is simply taken over.
    fs::remove(dir / kInstanceLockFileName);
    // 2 << 20 is 2097152 bytes, none of them a digit or valid UTF-8. The comparison below is with
    // the whole file, so the old content must be cut off, not just overwritten at its beginning.
    put_file(dir / kInstanceLockFileName, std::string(2 << 20, '\xff'));
    auto taken = launch_in(dir);
    ASSERT_TRUE(taken) << err.str();
    EXPECT_EQ(slurp_file(dir / kInstanceLockFileName), std::to_string(::getpid()) + "\n");
}

TEST_F(LaunchTest, TheMoveAndTheNoteAreToldInOrder) {
    const auto per_user = root / "home" / "Orvan";
    const auto portable = root / "exe" / "data";
    put_file(per_user / "orvan.db", "store");
    // The existing "data" directory beside the program selects the portable mode; with a store in
    // the per-user directory, that leads to the move.
    fs::create_directories(portable);
    auto launched = launch(inputs());
    ASSERT_TRUE(launched) << err.str();
    EXPECT_EQ(err.str(), "Orvan 数据目录已迁移：" + per_user.string() + " -> " + portable.string() +
                             "\nOrvan 数据目录附注：已迁移至便携目录（模式 portable）\n");
    EXPECT_EQ(launched->facts().data_mode, "portable");
    EXPECT_EQ(launched->facts().migrated_from, per_user);
    // The fact holds the bare note; the mode in brackets is added only in the line on the error
    // stream.
    EXPECT_EQ(launched->facts().data_note, "已迁移至便携目录");
}

TEST_F(LaunchTest, TheStoreHeldByARunningProgramIsNeitherMovedNorOpened) {
    const auto per_user = root / "home" / "Orvan";
    put_file(per_user / "orvan.db", "store");
    fs::create_directories(root / "exe" / "data");
    // The lock is on the directory the store would be moved from, and it must stay held until the
    // start has returned.
    auto running = InstanceLock::acquire(per_user);
    ASSERT_TRUE(running);
    auto launched = launch(inputs());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), kExitStoreFailed);
    EXPECT_EQ(err.str(), "Orvan：数据目录正被另一个 Orvan 进程使用：" + per_user.string() + "\n");
    EXPECT_EQ(slurp_file(per_user / "orvan.db"), "store");
    // Empty also means that no lock file of the refused start is left in the portable directory.
    EXPECT_TRUE(fs::is_empty(root / "exe" / "data"));
}

// Two kinds of case: files that cannot be used, which cost one line, and readable objects whose
// value does not count, which pass silently. Type and spelling must match exactly, so "Portable"
// and " portable" both give the default.
TEST_F(LaunchTest, DamagedSettingsGiveDefaultsAndOneLineAndStayAsTheyAre) {
    const auto dir = root / "data";
    const auto file = dir / api::kUiConfigFileName;
    struct Case {
        const char* name;
        // Runs only after the loop has made the directory afresh, so the cases do not see each
        // other's files.
        std::function<void()> make;
        const char* problem; // empty: the file is usable
        const char* mode;
    };
    // The large file has 10 << 20, or 10485760, bytes of filler against a limit of 1048576. The
    // fifo has no writer, so a start that simply opened it for reading would wait for ever.
    const Case cases[] = {
        {"not json", [&] { put_file(file, "{\"credMode\":\"portable\""); }, "不是 JSON 文本",
         "dpapi"},
        {"array", [&] { put_file(file, "[\"portable\"]"); }, "不是 JSON 对象", "dpapi"},
        {"not utf-8", [&] { put_file(file, "{\"credMode\":\"portable\xff\"}"); }, "不是 JSON 文本",
         "dpapi"},
        {"10 MB", [&] { put_file(file, "{\"x\":\"" + std::string(10 << 20, 'x') + "\"}"); },
         "文件过大（超过 1 MiB）", "dpapi"},
        {"directory", [&] { fs::create_directories(file / "inside"); }, "不是普通文件", "dpapi"},
        {"link",
         [&] {
             // The target is a valid file asking for another mode: had the link been followed, the
             // mode would be "ephemeral" and not "dpapi".
             put_file(root / "other.json", R"({"credMode":"ephemeral"})");
             fs::create_symlink(root / "other.json", file);
         },
         "是符号链接", "dpapi"},
        {"fifo", [&] { ::mkfifo(file.c_str(), 0600); }, "不是普通文件", "dpapi"},
        {"wrong type", [&] { put_file(file, R"({"credMode":1,"helloUnlock":"true"})"); }, "",
         "dpapi"},
        {"other case", [&] { put_file(file, R"({"credMode":"Portable"})"); }, "", "dpapi"},
        {"leading space", [&] { put_file(file, R"({"credMode":" portable"})"); }, "", "dpapi"},
        {"ephemeral", [&] { put_file(file, R"({"credMode":"ephemeral"})"); }, "", "ephemeral"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        std::string before;
        // The status of the link itself is asked for, and only a regular file is read: reading the
        // fifo here would block the test.
        if (fs::is_regular_file(fs::symlink_status(file)))
            before = slurp_file(file);
        auto launched = launch_in(dir);
        ASSERT_TRUE(launched) << err.str();
        EXPECT_EQ(launched->cred_mode, c.mode);
        // An empty problem text makes the expected output empty too, so a usable file must not
        // cause any line.
        const std::string line = *c.problem ? std::string("Orvan：ui-config.json 无法使用（") +
                                                  c.problem + "），界面设置取默认值\n"
                                            : "";
        EXPECT_EQ(err.str(), line);
        // Nothing the start could not use is rewritten or removed.
        if (fs::is_regular_file(fs::symlink_status(file))) {
            EXPECT_EQ(slurp_file(file), before);
        }
        EXPECT_FALSE(fs::exists(dir / api::kUiConfigTempFileName));
    }
    // The target lies outside the directory that each round removes, so it can still be checked
    // after the loop.
    EXPECT_EQ(slurp_file(root / "other.json"), R"({"credMode":"ephemeral"})");
}

// Unlike damaged settings, which give way to defaults, an unusable secrets file ends the start.
// The file is left in place in each case.
TEST_F(LaunchTest, ASecretsFileThatIsNotOneStopsTheStartWithOneLine) {
    const auto dir = root / "data";
    const auto secrets = dir / crypto::kSecretsFileName;
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* problem;
    };
    const Case cases[] = {
        {"fifo", [&] { ::mkfifo(secrets.c_str(), 0600); }, "不是普通文件"},
        {"directory", [&] { fs::create_directories(secrets / "x"); }, "不是普通文件"},
        {"link",
         [&] {
             put_file(root / "elsewhere", "ORSEC1");
             fs::create_symlink(root / "elsewhere", secrets);
         },
         "是符号链接"},
        {"huge",
         [&] {
             put_file(secrets, "");
             // One byte over the limit: (16 << 20) + 1 is 16777217. Resizing needs an existing
             // file, hence the empty one written first.
             fs::resize_file(secrets, (16u << 20) + 1);
         },
         "文件过大（超过 16 MiB）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        auto launched = launch_in(dir);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), kExitStoreFailed);
        EXPECT_EQ(err.str(), std::string("Orvan：secrets.enc 无法使用（") + c.problem +
                                 "），存储未打开：" + secrets.string() + "\n");
        // Asks about the entry itself, so the link counts as present without its target being
        // looked at.
        EXPECT_TRUE(fs::exists(fs::symlink_status(secrets)));
    }
    EXPECT_EQ(slurp_file(root / "elsewhere"), "ORSEC1");
}

TEST_F(LaunchTest, AMasterPasswordStoreStartsLockedWhateverTheSettingsSay) {
    const auto dir = root / "data";
    fs::create_directories(dir);
    const std::array<std::uint8_t, 32> key{};
    auto secrets = crypto::new_portable_secrets(key, as_bytes(std::string_view("password")),
                                                crypto::KdfParams{64, 1, 1});
    ASSERT_TRUE(secrets);
    // This file alone makes the store one with a master password; the settings written below never
    // say "portable".
    ASSERT_TRUE(crypto::write_secrets_file(secrets->file, dir / crypto::kSecretsFileName));
    // Text that is not JSON, an object naming another mode, and JSON that is not an object. Each
    // round's Launch ends with the round, or its lock would refuse the next start.
    for (const char* settings : {"garbage", R"({"credMode":"dpapi","x":1})", R"([1])"}) {
        SCOPED_TRACE(settings);
        put_file(dir / api::kUiConfigFileName, settings);
        auto launched = launch_in(dir);
        ASSERT_TRUE(launched) << err.str();
        EXPECT_EQ(launched->cred_mode, "portable");
        // The record follows "secrets.enc" again, keeping what was readable.
        EXPECT_EQ(api::read_cred_mode(dir), "portable");
    }
    // The file of the last round: an array has no members to keep, so the record holds the mode
    // and nothing else.
    EXPECT_EQ(slurp_file(dir / api::kUiConfigFileName), R"({"credMode":"portable"})");
}

} // namespace
} // namespace orvan::start
