/*
 * Exercises the file helpers on a real file system, in a temporary folder made fresh for each test
 * and removed after it. Files are mostly put in place with replace_file or link_new_file, then
 * examined by content, mode and folder listing, so that a leftover temporary or a followed link
 * shows. Failures come back in the return value, and many are compared with std::errc conditions.
 * Descriptors and the reading of regular files are tested last.
 */
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace orvan;
namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so it needs a writable string, and the name is
        // only valid after the call.
        std::string name = (fs::temp_directory_path() / "orvan-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string read(const fs::path& path) {
        auto bytes = read_whole_file(path);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT; an
        // unreadable file is recorded as a failure and reads as empty.
        EXPECT_TRUE(bytes) << path;
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    // lstat describes a link itself and not what it points to. The mask drops the file type and
    // keeps the permission, set-id and sticky bits.
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to compare with a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

TEST_F(FsTest, ReplacesTheFileWholeWithTheModeAskedAndLeavesNoTemporary) {
    const fs::path target = dir_ / "a.json";
    const fs::path tmp = dir_ / "a.json.tmp";
    // A temporary left by a crash keeps its mode through O_CREAT; the new
    // file must not take it.
    ASSERT_TRUE(replace_file(tmp, as_bytes("stale"), dir_ / "x", {.mode = 0666}));
    // Exactly 0666 is expected, although a usual umask such as 022 would cut a plain creation down
    // to 0644.
    ASSERT_EQ(mode_of(tmp), 0666u);
    struct Case {
        fs::path tmp;
        ReplaceOptions options;
        mode_t mode;
    };
    // The cases run in order on one target. The first meets the stale 0666 temporary and must
    // still give 0600; the second passes an empty temporary path and must change the existing 0600
    // to 0644; the third must bring it back to 0600.
    const Case cases[] = {
        {tmp, {}, 0600},
        {{}, {.mode = 0644}, 0644},
        {tmp, {.flush = false}, 0600},
    };
    for (const Case& c : cases) {
        // The temporary's path is part of the text, so each case writes something other than the
        // case before it and a replace that did nothing would be noticed.
        const std::string text = "content for " + c.tmp.string();
        ASSERT_TRUE(replace_file(target, as_bytes(text), c.tmp, c.options));
        EXPECT_EQ(read(target), text);
        EXPECT_EQ(mode_of(target), c.mode);
        EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
    }
}

TEST_F(FsTest, ALinkAtTheTargetOrTemporaryIsReplacedNotFollowed) {
    const fs::path outside = dir_ / "outside";
    ASSERT_TRUE(replace_file(outside, as_bytes("keep"), {}));
    fs::create_symlink(outside, dir_ / "link");
    ASSERT_TRUE(replace_file(dir_ / "link", as_bytes("new"), {}));
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(read(dir_ / "link"), "new");

    fs::create_symlink(outside, dir_ / "t.tmp");
    // Here the link stands at the temporary's path. Unlike a link at the target, which is
    // replaced, it makes the call fail, and "outside" must keep its text through both halves of
    // the test.
    auto refused = replace_file(dir_ / "t", as_bytes("new"), dir_ / "t.tmp");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read(outside), "keep");
}

TEST_F(FsTest, AMissingFolderFailsCleanlyOrIsMadeWhenAsked) {
    const fs::path target = dir_ / "x" / "y" / "blob";
    const fs::path tmp = dir_ / "blob.tmp";
    // The temporary's own folder exists and only the target's is missing, so a temporary left
    // behind would appear in names().
    auto missing = replace_file(target, as_bytes("data"), tmp);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(names().empty()) << "the temporary is removed";

    ASSERT_TRUE(replace_file(target, as_bytes("data"), tmp, {.make_folder = true}));
    EXPECT_EQ(read(target), "data");
    // Both levels that were created must be open to the owner alone.
    EXPECT_EQ(mode_of(dir_ / "x"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "x" / "y"), 0700u);
}

// A new file appears whole under its name or not at all, is never written
// over what is there (a link there is not followed), and says which road is
// closed so that its caller can take replace_file.
TEST_F(FsTest, ANewFileIsNamedOnlyWhenWholeAndNeverReplacesOne) {
    const fs::path target = dir_ / "blob";
    struct Case {
        ReplaceOptions options;
        mode_t mode;
    };
    for (const Case& c : {Case{{}, 0600}, Case{{.mode = 0644, .flush = false}, 0644}}) {
        auto made = link_new_file(target, as_bytes("whole"), c.options);
        // Some file systems cannot make unnamed files. The skip returns from the whole test, so
        // the checks below the loop are not run there either.
        if (!made && made.error() == std::errc::operation_not_supported)
            GTEST_SKIP() << "no unnamed files on this file system";
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(read(target), "whole");
        EXPECT_EQ(mode_of(target), c.mode);
        EXPECT_EQ(names(), std::vector<std::string>{"blob"});
        // The next case needs the name free, since link_new_file fails with file_exists when it is
        // taken.
        fs::remove(target);
    }

    ASSERT_TRUE(replace_file(target, as_bytes("first"), {}));
    const fs::path outside = dir_ / "outside";
    ASSERT_TRUE(replace_file(outside, as_bytes("keep"), {}));
    fs::create_symlink(outside, dir_ / "link");
    // The link counts as taken by itself: the call must neither replace it nor write through it to
    // "outside".
    for (const fs::path& there : {target, dir_ / "link"}) {
        auto kept = link_new_file(there, as_bytes("second"));
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error(), std::errc::file_exists);
    }
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(read(outside), "keep");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));

    // With default options a missing folder is an error and is not created. It is told apart from
    // the case below, where a component of the path is a file and the answer is
    // operation_not_supported.
    auto missing = link_new_file(dir_ / "x" / "y" / "blob", as_bytes("data"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    // A file where the folder belongs: this road is closed, nothing made.
    auto no_folder = link_new_file(target / "blob", as_bytes("data"));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), std::errc::operation_not_supported);
    EXPECT_EQ(names(), (std::vector<std::string>{"blob", "link", "outside"}));
}

TEST_F(FsTest, DescriptorsCloseOnceAndErrorsReadAsTheSystemSaysThem) {
    auto opened = open_file(dir_ / "f", O_WRONLY | O_CREAT);
    ASSERT_TRUE(opened);
    UniqueFd moved = std::move(*opened);
    // The moved-from object must test false, so that just one owner closes the descriptor.
    EXPECT_FALSE(*opened);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(write_all(moved.get(), as_bytes("abc")));
    EXPECT_TRUE(moved.close());
    EXPECT_FALSE(moved);
    EXPECT_TRUE(moved.close()) << "closing twice is a no-op";
    EXPECT_EQ(read(dir_ / "f"), "abc");

    auto absent = open_file(dir_ / "none", O_RDONLY);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
    EXPECT_FALSE(sync_folder(dir_ / "none"));
    EXPECT_TRUE(sync_folder(dir_));
}

TEST_F(FsTest, RegularFilesAreReadWholeAndOthersRefusedWithoutWaiting) {
    ASSERT_TRUE(replace_file(dir_ / "f", as_bytes("12345"), {}));
    fs::create_symlink(dir_ / "f", dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir_ / "f").value(), "12345");
    EXPECT_EQ(read_regular_file(dir_ / "f", 0, 5).value(), "12345");
    // The limit is inclusive: five bytes fit a limit of 5. With a limit of 4 the call still
    // succeeds, but holds an empty optional instead of cut-off text, so a caller has two levels to
    // check.
    EXPECT_EQ(read_regular_file(dir_ / "f", 0, 4).value(), std::nullopt);
    EXPECT_EQ(read_regular_file(dir_ / "link").value(), "12345");
    // The second argument adds open flags; O_NOFOLLOW turns the link that was read through above
    // into an error.
    EXPECT_EQ(read_regular_file(dir_ / "link", O_NOFOLLOW).error().error,
              std::errc::too_many_symbolic_link_levels);
    // A FIFO without a writer would block a plain open for ever.
    EXPECT_TRUE(read_regular_file(dir_ / "fifo").error().not_regular);
    EXPECT_TRUE(read_regular_file(dir_).error().not_regular);
    EXPECT_EQ(read_regular_file(dir_ / "none").error().error, std::errc::no_such_file_or_directory);
}

} // namespace
