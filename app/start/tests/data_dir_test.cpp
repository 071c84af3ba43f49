// The choice of the data directory, as a table of the layouts a start can
// find, and the write probe that decides whether a folder can be used.

#include "start/data_dir.hpp"
#include "start/instance_lock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::start {
namespace {

namespace fs = std::filesystem;
using orvan::testing::as_unprivileged;
using orvan::testing::put_file;
using orvan::testing::slurp_file;
using orvan::testing::TempDir;

// The function takes the values of XDG_DATA_HOME and HOME as arguments, so the test does not have
// to change the environment.
TEST(PerUserDataDir, FollowsTheXdgRules) {
    EXPECT_EQ(per_user_data_dir("/x/data", "/home/u"), fs::path("/x/data/Orvan"));
    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    EXPECT_EQ(per_user_data_dir("rel/data", "/home/u"), fs::path("/home/u/.local/share/Orvan"));
    // An empty value counts as not set, just like the null pointer in the next check.
    EXPECT_EQ(per_user_data_dir("", "/home/u"), fs::path("/home/u/.local/share/Orvan"));
    EXPECT_EQ(per_user_data_dir(nullptr, "/home/u"), fs::path("/home/u/.local/share/Orvan"));
    // Without HOME the password database names the home folder.
    auto from_passwd = per_user_data_dir(nullptr, nullptr);
    // Must stop the test here, since the value is used below. The home folder depends on the
    // account running the test, so only the form of the path is checked.
    ASSERT_TRUE(from_passwd);
    EXPECT_TRUE(from_passwd->is_absolute());
    EXPECT_EQ(from_passwd->filename(), "Orvan");
}

// What stands at "data" beside the executable before the choice. NotWritable is laid out like
// Empty and differs only in the answer of the `writable` function.
enum class Portable { Absent, Empty, Filled, File, LinkToFilled, NotWritable };
// What stands at the per-user path. None also leaves the path out of the inputs, while Empty
// passes a folder without a store. EmptyDb has an orvan.db of zero bytes, and InUse is Store with
// its lock held.
enum class PerUser { None, Empty, Store, EmptyDb, InUse };
// Which path the choice must name; the test turns it into a real path, as the temporary folder is
// not known when the table is built.
enum class Where { Argument, Environment, Portable, PerUser, RelativeData };

// One row of the table: the inputs first, then the expected choice. `migrated` comes last with a
// default, so a row names it only when the store must have moved.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> environment;
    Portable portable;
    PerUser per_user;
    Where where;
    DataMode mode;
    std::optional<std::string> note;
    bool migrated = false;
};

class ChooseDataDir : public ::testing::TestWithParam<Case> {};

// Builds the row's layout in a temporary folder, makes the choice once, then checks both the
// answer and what is left on disk. The disk checks matter because choosing may move a store.
TEST_P(ChooseDataDir, ChoosesAsTheTableSays) {
    const Case& c = GetParam();
    TempDir root("orvan-choose");
    const auto exe = root / "exe";
    const auto portable = exe / "data";
    const auto per_user = root / "home" / "Orvan";
    fs::create_directories(exe);
    switch (c.portable) {
    case Portable::Absent:
        break;
    case Portable::Empty:
    case Portable::NotWritable:
        fs::create_directories(portable);
        break;
    case Portable::Filled:
        // The contents differ between the layouts ("portable store", "linked store", "per-user
        // store"), so a check that reads a file also shows which store it came from.
        put_file(portable / "orvan.db", "portable store");
        break;
    case Portable::File:
        put_file(portable, "a file named data");
        break;
    case Portable::LinkToFilled:
        put_file(root / "elsewhere" / "orvan.db", "linked store");
        fs::create_directory_symlink(root / "elsewhere", portable);
        break;
    }
    if (c.per_user == PerUser::Store || c.per_user == PerUser::InUse) {
        put_file(per_user / "orvan.db", "per-user store");
        // A file two folders deep, so that a migrated row also proves that nested folders were
        // moved.
        put_file(per_user / "blobs" / "1" / "ab", "blob");
    } else if (c.per_user == PerUser::EmptyDb) {
        put_file(per_user / "orvan.db", "");
    } else if (c.per_user == PerUser::Empty) {
        fs::create_directories(per_user);
    }
    // Declared outside the block so that the lock is still held while the choice is made.
    std::optional<InstanceLock> holder;
    if (c.per_user == PerUser::InUse) {
        auto lock = InstanceLock::acquire(per_user);
        ASSERT_TRUE(lock);
        holder.emplace(std::move(*lock));
    }

    DataDirInputs inputs;
    inputs.args = c.args;
    inputs.environment = c.environment;
    inputs.exe_dir = exe;
    if (c.per_user != PerUser::None)
        inputs.per_user_dir = per_user;
    // The refusal comes from this function and not from mode bits, so the row gives the same
    // result for root. Other folders still go through the real probe.
    inputs.writable = [&](const fs::path& dir) {
        return !(c.portable == Portable::NotWritable && dir == portable) && probe_dir_writable(dir);
    };
    // The last fallback is the relative path "data", which is created in the working directory.
    // Running from the temporary folder keeps it there, and the old directory is restored right
    // after the call.
    const auto cwd = fs::current_path();
    fs::current_path(root.path());
    const auto choice = choose_data_dir(inputs);
    fs::current_path(cwd);

    fs::path expected;
    switch (c.where) {
    case Where::Argument:
        // The fixed paths of the Explicit rows. The test only checks that they are returned
        // without their surrounding blanks, not that they exist.
        expected = "/arg/dir";
        break;
    case Where::Environment:
        expected = "/env/dir";
        break;
    case Where::Portable:
        expected = portable;
        break;
    case Where::PerUser:
        expected = per_user;
        break;
    case Where::RelativeData:
        expected = "data";
        break;
    }
    EXPECT_EQ(choice.dir, expected);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.note, c.note);
    EXPECT_EQ(choice.migrated_from.has_value(), c.migrated);
    // Not a column of the table: expected to be true exactly when the test itself holds the
    // per-user lock.
    EXPECT_EQ(choice.source_in_use, c.per_user == PerUser::InUse);
    // A row with `migrated` set must combine Portable::Empty with PerUser::Store, since the checks
    // below look for that store's files in the portable folder and expect the per-user folder to
    // be gone.
    if (c.migrated) {
        EXPECT_EQ(*choice.migrated_from, per_user);
        EXPECT_EQ(slurp_file(portable / "orvan.db"), "per-user store");
        EXPECT_EQ(slurp_file(portable / "blobs" / "1" / "ab"), "blob");
        EXPECT_FALSE(fs::exists(per_user));
    } else if (c.per_user == PerUser::Store || c.per_user == PerUser::InUse) {
        // A store that was not moved must still have its content, also after a refused migration
        // or when another folder was chosen.
        EXPECT_EQ(slurp_file(per_user / "orvan.db"), "per-user store");
    }
    if (c.where == Where::PerUser || c.where == Where::RelativeData) {
        // `expected` is absolute for PerUser, and joining an absolute path to `root` gives that
        // path unchanged; only the relative "data" ends up under `root`.
        EXPECT_TRUE(fs::is_directory(root / expected)) << "the fallback folder is created";
    }
    // No copy or set-aside folder is left beside either folder.
    for (const auto& dir : {exe, per_user.parent_path()}) {
        // The folder above the per-user path is missing in the row with PerUser::None, and the
        // iterator would throw on it.
        if (!fs::exists(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            // Covers the names built by the migration, ".data.migrating" beside the executable and
            // ".Orvan.migrated" beside the per-user folder.
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
    }
    if (c.portable == Portable::File) {
        EXPECT_EQ(slurp_file(portable), "a file named data");
    }
}

// A std::string, so that the rows can append the migration's own error text with "+".
const std::string kMigrationFailed(kNoteMigrationFailed);

// Each row's name becomes part of the test's name, so it must be unique and made of letters and
// digits. In EmptyStoreIsNotMoved the zero-byte orvan.db is copied, migrate_store finds its size
// to be 0 and answers "迁移校验失败：orvan.db 未到位", and the choice falls back to the per-user folder with
// that text behind the common prefix. StoreInUseIsNotMoved gets kSourceInUseText in the same
// place.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ChooseDataDir,
    ::testing::Values(Case{"BlankArgumentThenArgument",
                           {"--data-dir=   ", "--other", "--data-dir=/arg/dir"},
                           std::nullopt,
                           Portable::Filled,
                           PerUser::Store,
                           Where::Argument,
                           DataMode::Explicit,
                           std::nullopt},
                      Case{"ArgumentBeatsEnvironment",
                           {"--data-dir= /arg/dir\t"},
                           "/env/dir",
                           Portable::Absent,
                           PerUser::Store,
                           Where::Argument,
                           DataMode::Explicit,
                           std::nullopt},
                      Case{"ArgumentIsCaseSensitive",
                           {"--Data-Dir=/arg/dir"},
                           " /env/dir ",
                           Portable::Absent,
                           PerUser::Store,
                           Where::Environment,
                           DataMode::Explicit,
                           std::nullopt},
                      Case{"BlankEnvironmentIgnored",
                           {},
                           " \t ",
                           Portable::Absent,
                           PerUser::Store,
                           Where::PerUser,
                           DataMode::Fallback,
                           std::nullopt},
                      Case{"NoPortableFolderUsesPerUser",
                           {},
                           std::nullopt,
                           Portable::Absent,
                           PerUser::Store,
                           Where::PerUser,
                           DataMode::Fallback,
                           std::nullopt},
                      Case{"FilledPortableFolderUsedUnchanged",
                           {},
                           std::nullopt,
                           Portable::Filled,
                           PerUser::Store,
                           Where::Portable,
                           DataMode::Portable,
                           std::nullopt},
                      Case{"LinkedPortableFolderIsFollowed",
                           {},
                           std::nullopt,
                           Portable::LinkToFilled,
                           PerUser::Store,
                           Where::Portable,
                           DataMode::Portable,
                           std::nullopt},
                      Case{"EmptyPortableFolderTakesThePerUserStore",
                           {},
                           std::nullopt,
                           Portable::Empty,
                           PerUser::Store,
                           Where::Portable,
                           DataMode::Portable,
                           "已迁移至便携目录",
                           true},
                      Case{"EmptyPortableFolderWithoutStoreToMove",
                           {},
                           std::nullopt,
                           Portable::Empty,
                           PerUser::Empty,
                           Where::Portable,
                           DataMode::Portable,
                           std::nullopt},
                      Case{"EmptyStoreIsNotMoved",
                           {},
                           std::nullopt,
                           Portable::Empty,
                           PerUser::EmptyDb,
                           Where::PerUser,
                           DataMode::Fallback,
                           kMigrationFailed + "迁移校验失败：orvan.db 未到位"},
                      Case{"StoreInUseIsNotMoved",
                           {},
                           std::nullopt,
                           Portable::Empty,
                           PerUser::InUse,
                           Where::PerUser,
                           DataMode::Fallback,
                           kMigrationFailed + "数据目录正被另一个 Orvan 进程使用"},
                      Case{"PortableFolderNotWritable",
                           {},
                           std::nullopt,
                           Portable::NotWritable,
                           PerUser::Store,
                           Where::PerUser,
                           DataMode::Fallback,
                           "exe 旁 data 目录不可写"},
                      Case{"FileNamedDataIsNotAPortableFolder",
                           {},
                           std::nullopt,
                           Portable::File,
                           PerUser::Store,
                           Where::PerUser,
                           DataMode::Fallback,
                           std::nullopt},
                      Case{"NoPerUserFolderFallsBackToWorkingDirectory",
                           {},
                           std::nullopt,
                           Portable::Absent,
                           PerUser::None,
                           Where::RelativeData,
                           DataMode::Fallback,
                           std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts are written out here, so renaming an enumerator cannot change them unnoticed.
TEST(DataMode, TextsAreTheStoredOnes) {
    EXPECT_EQ(data_mode_text(DataMode::Explicit), "explicit");
    EXPECT_EQ(data_mode_text(DataMode::Portable), "portable");
    EXPECT_EQ(data_mode_text(DataMode::Fallback), "fallback");
}

// Goes through what may already stand under the probe's name, then through targets that cannot be
// written. After each successful probe of `dir` or `locked` the folder must end up empty.
TEST(WriteProbe, CreatesNothingThroughALinkAndLeavesNothingBehind) {
    TempDir root("orvan-probe");
    const auto dir = root / "d";
    fs::create_directory(dir);
    const auto probe = dir / kWriteProbeName;

    EXPECT_TRUE(probe_dir_writable(dir));
    EXPECT_TRUE(fs::is_empty(dir));

    // A link planted under the probe's name: what it points to is never
    // created, truncated or written.
    put_file(root / "victim", "precious");
    // The answer is still true: a link in the way is no sign that the folder is read-only.
    fs::create_symlink(root / "victim", probe);
    EXPECT_TRUE(probe_dir_writable(dir));
    EXPECT_EQ(slurp_file(root / "victim"), "precious");
    // Works only because the probe before it removed the first link; create_symlink throws when
    // the name is taken. This link leads nowhere, so a probe that followed it would create
    // "not-there".
    fs::create_symlink(root / "not-there", probe);
    EXPECT_TRUE(probe_dir_writable(dir));
    EXPECT_FALSE(fs::exists(root / "not-there"));
    // The link itself must be gone too, not only its target untouched.
    EXPECT_TRUE(fs::is_empty(dir));

    // A probe left by a killed start does not make the folder look read-only.
    put_file(probe, "probe");
    EXPECT_TRUE(probe_dir_writable(dir));
    EXPECT_TRUE(fs::is_empty(dir));

    // A missing folder and a plain file both give false rather than an exception.
    EXPECT_FALSE(probe_dir_writable(root / "missing"));
    put_file(root / "file", "x");
    EXPECT_FALSE(probe_dir_writable(root / "file"));

    // A folder its user may not write.
    const auto locked = root / "locked";
    fs::create_directory(locked);
    ::chmod(root.path().c_str(), 0755);
    ::chmod(locked.c_str(), 0555);
    // Mode bits do not stop root, hence the call through as_unprivileged. The temporary folder is
    // opened to 0755 so that the refusal comes from the 0555 of `locked` and not from a parent
    // that cannot be entered.
    EXPECT_FALSE(as_unprivileged([&] { return probe_dir_writable(locked); }));
    ::chmod(locked.c_str(), 0777);
    // The counter-check: with only the mode changed, the same user gets true, so the refusal above
    // was due to the mode.
    EXPECT_TRUE(as_unprivileged([&] { return probe_dir_writable(locked); }));
    EXPECT_TRUE(fs::is_empty(locked));
}

} // namespace
} // namespace orvan::start
