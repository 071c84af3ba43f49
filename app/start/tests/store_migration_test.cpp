// Moving the per-user store into a new portable folder: the copy, its check,
// and a start killed (SIGKILL, no clean-up) at every step of the move, after
// which the next start must find one whole store, nothing lost or doubled.

#include "start/data_dir.hpp"
#include "start/instance_lock.hpp"
#include "start/store_migration.hpp"
#include "store/open.hpp"
#include "tests/support/spawn_self.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvan::start {
namespace {

namespace fs = std::filesystem;
using orvan::testing::as_unprivileged;
using orvan::testing::put_file;
using orvan::testing::slurp_file;
using orvan::testing::TempDir;

constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// What the parent hands the child: "<root>\n<step number>\n<occurrence>".
constexpr const char* kChildEnv = "ORVAN_MIGRATION_KILL_CHILD";
constexpr int kMessages = 300;

// Every regular file below `dir` by its relative path, with its content;
// folders as "<path>/". The lock file and the move's own note are the
// program's bookkeeping, not the store.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // A sorted map, so two snapshots compare equal whatever order the folders are listed in.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (name == kInstanceLockFileName || name == kMigrationNoteName)
            continue;
        // Relative paths let the old folder and the new one be compared although their roots
        // differ.
        const auto rel = fs::relative(entry.path(), dir).string();
        // Tested before is_directory, which follows links and would record a link to a folder as a
        // folder.
        if (entry.is_symlink())
            files[rel] = "<link>";
        else if (entry.is_directory())
            files[rel + "/"] = "";
        else
            files[rel] = slurp_file(entry.path());
    }
    return files;
}

// lstat reads the entry itself instead of a link's target. The mask keeps the permission bits with
// setuid, setgid and sticky, so an expected 0700 also means that none of those three is set.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(CopyDirDurably, CopiesFilesAndFoldersPrivatelyAndNothingElse) {
    TempDir root("orvan-copy");
    const auto src = root / "src";
    put_file(src / "orvan.db", std::string(3 << 20, 'd')); // more than one chunk
    put_file(src / "blobs" / "7" / "ab" / "cd", "blob");
    put_file(src / "empty-file", "");
    fs::create_directories(src / "empty-dir");
    put_file(root / "outside", "outside");
    // Neither these two links nor the FIFO may reach the copy. link-to-dir points at the folder
    // holding both src and dst, so a copy that followed it would take in `outside` and src a
    // second time.
    fs::create_symlink(root / "outside", src / "link-to-file");
    fs::create_directory_symlink(root.path(), src / "link-to-dir");
    ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
    ::chmod((src / "orvan.db").c_str(), 0644);

    const auto dst = root / "dst";
    int files = 0;
    // Adds 1 for a FileCopied report and 0 for another step. The three expected are orvan.db, cd
    // and empty-file; folders, links and the FIFO are not reported as files.
    MigrationHooks hooks{[&](MigrationStep s) { files += s == MigrationStep::FileCopied; }};
    ASSERT_TRUE(copy_dir_durably(src, dst, hooks));
    EXPECT_EQ(files, 3);
    EXPECT_EQ(snapshot(dst), (std::map<std::string, std::string>{
                                 {"orvan.db", std::string(3 << 20, 'd')},
                                 {"blobs/", ""},
                                 {"blobs/7/", ""},
                                 {"blobs/7/ab/", ""},
                                 {"blobs/7/ab/cd", "blob"},
                                 {"empty-file", ""},
                                 {"empty-dir/", ""},
                             }));
    // The copy sets its own modes: orvan.db is 0644 in src and must arrive as 0600.
    EXPECT_EQ(mode_of(dst), 0700u);
    EXPECT_EQ(mode_of(dst / "blobs" / "7"), 0700u);
    EXPECT_EQ(mode_of(dst / "orvan.db"), 0600u);
    // src still has the links and the FIFO that dst lacks, so the check has to ignore them just as
    // the copy does.
    ASSERT_TRUE(compare_trees(src, dst));

    // The check finds a changed byte, a missing file and an extra one.
    put_file(dst / "blobs" / "7" / "ab" / "cd", "blob!");
    auto changed = compare_trees(src, dst);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().find("副本与原文件不同"), std::string::npos) << changed.error();
    // Each difference is undone before the next is made, so a failed check can be put down to that
    // one alone.
    put_file(dst / "blobs" / "7" / "ab" / "cd", "blob");
    fs::remove(dst / "empty-file");
    EXPECT_FALSE(compare_trees(src, dst));
    put_file(dst / "empty-file", "");
    put_file(dst / "extra", "");
    EXPECT_FALSE(compare_trees(src, dst));

    // The target must be new.
    EXPECT_FALSE(copy_dir_durably(src, dst));
}

// Three refusals: a source that isn't there, a target folder with a file in it, and a target that
// is a plain file.
TEST(MigrateStore, RefusesWithoutTouchingEither) {
    TempDir root("orvan-migrate");
    const auto old_dir = root / "old";
    put_file(old_dir / "orvan.db", "store");
    const auto before = snapshot(old_dir);

    auto missing = migrate_store(root / "nothing", root / "new");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "旧数据目录不存在：" + (root / "nothing").string());

    put_file(root / "taken" / "x", "x");
    auto taken = migrate_store(old_dir, root / "taken");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, "目标已存在：" + (root / "taken").string());
    EXPECT_EQ(slurp_file(root / "taken" / "x"), "x");

    put_file(root / "file", "f");
    EXPECT_FALSE(migrate_store(old_dir, root / "file"));
    EXPECT_EQ(slurp_file(root / "file"), "f");
    EXPECT_EQ(snapshot(old_dir), before);
}

TEST(MigrateStore, AnUnreadableFileStopsTheMoveAndLeavesNoCopy) {
    TempDir root("orvan-migrate");
    const auto old_dir = root / "old";
    put_file(old_dir / "orvan.db", "store");
    put_file(old_dir / "secret", "s");
    // Opens both folders and the database to all users, so the mode 0 on `secret` is the one thing
    // left to stop the move.
    for (const auto& dir : {root.path(), old_dir})
        ::chmod(dir.c_str(), 0777);
    ::chmod((old_dir / "orvan.db").c_str(), 0666);
    ::chmod((old_dir / "secret").c_str(), 0);
    // Permission bits don't hold root back: run as root, the copy would read `secret` and succeed.
    EXPECT_TRUE(as_unprivileged([&] {
        auto moved = migrate_store(old_dir, root / "new");
        return !moved && moved.error().text.starts_with("复制失败：") &&
               moved.error().text.find("secret") != std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(root / "new"));
    EXPECT_FALSE(fs::exists(root / ".new.migrating"));
    EXPECT_EQ(slurp_file(old_dir / "orvan.db"), "store");
}

// ------------------------------------------------------------ kill -9

struct KillPoint {
    MigrationStep step;
    // Counted from 1 among reports of the same step, as FileCopied comes once for each file.
    int occurrence;
};

// The second FileCopied entry stops the copy midway: make_store writes at least nine files (the
// database, six blobs and two small files), so after the fourth some are still to come.
const KillPoint kKillPoints[] = {
    {MigrationStep::StagingCleared, 1}, {MigrationStep::FileCopied, 1},
    {MigrationStep::FileCopied, 4},     {MigrationStep::Copied, 1},
    {MigrationStep::Verified, 1},       {MigrationStep::Committed, 1},
    {MigrationStep::OldSetAside, 1},    {MigrationStep::OldRemoved, 1},
};

// Parent and child build the same layout here, the child with a killing hook and the parent with
// none. The paths per_user and portable in the parent's test must match it.
DataDirInputs inputs_under(const fs::path& root, MigrationHooks hooks = {}) {
    DataDirInputs inputs;
    inputs.exe_dir = root / "exe";
    inputs.per_user_dir = root / "home" / "Orvan";
    inputs.migration = std::move(hooks);
    return inputs;
}

// The child: a start that moves the store and kills itself at the point
// the parent named. Skipped unless the parent started it.
TEST(MigrationKillChild, MigratesUntilKilled) {
    const char* handed = std::getenv(kChildEnv);
    if (!handed)
        GTEST_SKIP() << "run by MigrationKill.EveryStepLeavesOneWholeStore";
    std::istringstream in(handed);
    std::string root, step, occurrence;
    std::getline(in, root);
    std::getline(in, step);
    std::getline(in, occurrence);
    const auto at = static_cast<MigrationStep>(std::stoi(step));
    const int nth = std::stoi(occurrence);
    int seen = 0;
    // seen grows on the chosen step alone, because && stops at the first false. With FileCopied
    // and 4, the first three reports pass and the fourth kills. The hook refers to locals of this
    // test, which outlive the choose_data_dir call.
    auto inputs = inputs_under(root, {[&](MigrationStep s) {
                                   if (s == at && ++seen == nth)
                                       ::kill(::getpid(), SIGKILL);
                               }});
    (void)choose_data_dir(inputs);
    // Reached when the chosen report did not come; the child then ends by itself and the parent's
    // check for SIGKILL fails.
    FAIL() << "the move ended without being killed";
}

void make_store(const fs::path& dir) {
    auto db = store::open_database((dir / "orvan.db").string(), kKeyHex);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->exec("CREATE TABLE kept(n INTEGER PRIMARY KEY, body TEXT)"));
    // SQLite's printf repeats the character of %c as often as the precision says, so row 1 is
    // "message 1 " and 500 x, 510 characters. 300 such rows spread the table over many pages.
    for (int n = 1; n <= kMessages; ++n)
        ASSERT_TRUE((*db)->exec("INSERT INTO kept(body) VALUES (printf('message %d %.*c', " +
                                std::to_string(n) + ", 500, 'x'))"));
    // Folder, size and letter all depend on n, so a lost or swapped blob shows: blob-3 goes to
    // blobs/1 with 1003 bytes of 'd'.
    for (int n = 0; n < 6; ++n)
        put_file(dir / "blobs" / std::to_string(n % 2) / ("blob-" + std::to_string(n)),
                 std::string(static_cast<std::size_t>(1000 + n), static_cast<char>('a' + n)));
    put_file(dir / "ui-config.json", R"({"credMode":"dpapi"})");
    put_file(dir / "boot-log.csv", "12,shell_up\n");
}

void expect_whole_store(const fs::path& dir) {
    auto db = store::open_database((dir / "orvan.db").string(), kKeyHex);
    ASSERT_TRUE(db) << db.error().text();
    auto integrity = (*db)->query_optional("PRAGMA integrity_check",
                                           [](store::Statement& s) { return s.text(0); });
    ASSERT_TRUE(integrity && *integrity);
    EXPECT_EQ(**integrity, "ok");
    EXPECT_EQ(*(*db)->query_int("SELECT count(*) FROM kept"), kMessages);
}

TEST(MigrationKill, EveryStepLeavesOneWholeStore) {
    for (const auto& point : kKillPoints) {
        // OldSetAside runs twice and the other seven points once, nine runs in all.
        for (bool cut_removal_short : {false, true}) {
            // A removal cut short only matters once the old folder is aside.
            if (cut_removal_short && point.step != MigrationStep::OldSetAside)
                continue;
            SCOPED_TRACE("step " + std::to_string(static_cast<int>(point.step)) + " #" +
                         std::to_string(point.occurrence) +
                         (cut_removal_short ? " (removal cut short)" : ""));
            TempDir root("orvan-migrate-kill");
            const auto per_user = root / "home" / "Orvan";
            const auto portable = root / "exe" / "data";
            fs::create_directories(portable);
            fs::create_directories(per_user);
            ASSERT_NO_FATAL_FAILURE(make_store(per_user));
            const auto original = snapshot(per_user);

            // The filter is the child test's full name and has to change with it, or the child
            // would run no test and exit unkilled.
            const pid_t child = orvan::testing::spawn_self(
                "MigrationKillChild.MigratesUntilKilled", kChildEnv,
                root.path().string() + "\n" + std::to_string(static_cast<int>(point.step)) + "\n" +
                    std::to_string(point.occurrence));
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "child status " << status;
            if (cut_removal_short) {
                // What a kill part-way through the removal leaves.
                const auto aside = root / "home" / ".Orvan.migrated";
                ASSERT_TRUE(fs::exists(aside));
                // blobs/0 holds blob-0, blob-2 and blob-4. Without these and the database the
                // folder set aside is no longer a whole store, so the next start must not restore
                // from it.
                fs::remove_all(aside / "blobs" / "0");
                fs::remove(aside / "orvan.db");
            }

            // The next start.
            const auto choice = choose_data_dir(inputs_under(root.path()));
            EXPECT_EQ(choice.dir, portable);
            EXPECT_EQ(choice.mode, DataMode::Portable);
            // Expected at all kill points, even after OldRemoved, so the start that finishes a
            // move reports it although the old folder may be gone already.
            EXPECT_EQ(choice.migrated_from, per_user);
            EXPECT_EQ(choice.note, "已迁移至便携目录");
            EXPECT_EQ(snapshot(portable), original);
            ASSERT_NO_FATAL_FAILURE(expect_whole_store(portable));
            // One store: the old one, the copy in the making and the old
            // one set aside are all gone.
            EXPECT_FALSE(fs::exists(per_user));
            EXPECT_TRUE(fs::is_empty(root / "home"));
            EXPECT_EQ(std::distance(fs::directory_iterator(root / "exe"), {}), 1);
            // snapshot skips this name, so a note left behind needs its own check.
            EXPECT_FALSE(fs::exists(portable / kMigrationNoteName));

            // And the start after it changes nothing.
            const auto again = choose_data_dir(inputs_under(root.path()));
            EXPECT_EQ(again.dir, portable);
            EXPECT_FALSE(again.migrated_from);
            EXPECT_FALSE(again.note);
            EXPECT_EQ(snapshot(portable), original);
        }
    }
}

} // namespace
} // namespace orvan::start
