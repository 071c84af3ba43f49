// The updater's work on local files: the update log, the package checks, the
// new program's self-check, the swap and the restart arguments.

#include "updater/package_check.hpp"
#include "updater/restart.hpp"
#include "updater/self_check.hpp"
#include "updater/swap.hpp"
#include "updater/update_log.hpp"
#include "updater_test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::updater {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(UpdateLog, LinesAndTime) {
    EXPECT_EQ(log_time_text(0), "1970-01-01T00:00:00Z");
    // Times before 1970 are held at the epoch.
    EXPECT_EQ(log_time_text(-5), "1970-01-01T00:00:00Z");
    // The time is in UTC: 29,109 seconds after midnight are 8 hours, 5 minutes and 9 seconds.
    EXPECT_EQ(log_time_text(1772352309), "2026-03-01T08:05:09Z");

    TempDir dir;
    append_update_log(dir.path(), "CHECK_OK", "version=1 url=u");
    // A line break in the text is written as it is, so two entries give three lines.
    append_update_log(dir.path(), "X", "two\nlines");
    auto lines = read_lines(update_log_path(dir.path()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("[20")) << lines[0];
    // The stamp takes 23 characters: two brackets, 20 for a time such as 2026-03-01T08:05:09Z, and
    // a space. The time itself is the real clock's, so just its start is compared.
    EXPECT_EQ(lines[0].substr(23), "[CHECK_OK] version=1 url=u");
    EXPECT_EQ(lines[1].substr(23), "[X] two");
    EXPECT_EQ(lines[2], "lines");
    EXPECT_EQ(fs::status(update_log_path(dir.path())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(UpdateLog, RotatesAtItsLimit) {
    TempDir dir;
    const fs::path log = update_log_path(dir.path());
    const fs::path previous = dir / "updater" / "update.log.1";
    // The size is checked before the new line is written: one byte below the limit does not
    // rotate, even though the line then takes the log past it.
    put_file(log, std::string(kUpdateLogRotateBytes - 1, 'a'));
    append_update_log(dir.path(), "S", "below the limit");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_GT(fs::file_size(log), kUpdateLogRotateBytes);

    // Exactly the limit is enough to rotate. The old content moves whole to update.log.1 and the
    // new line starts a fresh log.
    put_file(log, std::string(kUpdateLogRotateBytes, 'b'));
    append_update_log(dir.path(), "S", "first rotation");
    EXPECT_EQ(slurp_file(previous), std::string(kUpdateLogRotateBytes, 'b'));
    EXPECT_NE(slurp_file(log).find("first rotation"), std::string::npos);

    // One older log is kept: the second rotation overwrites the first.
    put_file(log, std::string(kUpdateLogRotateBytes + 10, 'c'));
    append_update_log(dir.path(), "S", "second rotation");
    EXPECT_EQ(slurp_file(previous), std::string(kUpdateLogRotateBytes + 10, 'c'));
    EXPECT_EQ(read_lines(log).size(), 1u);
}

TEST(UpdateLog, AFolderThatCannotBeMadeLosesTheLineOnly) {
    TempDir dir;
    // A plain file takes the folder's name, so the log has nowhere to go. The call must return
    // normally and leave that file alone.
    put_file(dir / "updater", "a file where the folder should be");
    append_update_log(dir.path(), "S", "lost");
    EXPECT_EQ(slurp_file(dir / "updater"), "a file where the folder should be");
}

TEST(PackageCheck, Sha256OfAFile) {
    TempDir dir;
    put_file(dir / "p", "abc");
    EXPECT_EQ(file_sha256(dir / "p"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    put_file(dir / "big", std::string(200'000, 'x'));
    // 64 hex digits stand for the 32 bytes of the digest.
    EXPECT_EQ(file_sha256(dir / "big")->size(), 64u);
    auto missing = file_sha256(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("打开待校验文件失败: ")) << missing.error();
    // Linux opens a folder for reading but refuses to read from it, so this reaches the read error
    // and not the open error.
    auto folder = file_sha256(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("读取待校验文件失败: ")) << folder.error();
}

TEST(PackageCheck, ElfHeaders) {
    // The least that is accepted: a 64-bit little-endian x86-64 header of type ET_DYN. Fields not
    // set here stay zero and do not matter to the check.
    Elf64_Ehdr good{};
    std::memcpy(good.e_ident, ELFMAG, SELFMAG);
    good.e_ident[EI_CLASS] = ELFCLASS64;
    good.e_ident[EI_DATA] = ELFDATA2LSB;
    good.e_ident[EI_VERSION] = EV_CURRENT;
    good.e_type = ET_DYN;
    good.e_machine = EM_X86_64;
    // The view points into the header it is given, so that header must outlive it.
    auto bytes = [](const Elf64_Ehdr& h) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(&h), sizeof h);
    };
    EXPECT_TRUE(check_elf_header(bytes(good)));
    struct Case {
        const char* name;
        std::function<void(Elf64_Ehdr&)> change;
    };
    const Case refused[] = {
        {"magic", [](Elf64_Ehdr& h) { h.e_ident[EI_MAG1] = 'X'; }},
        {"32-bit", [](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }},
        {"big-endian", [](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }},
        {"object file", [](Elf64_Ehdr& h) { h.e_type = ET_REL; }},
        {"core dump", [](Elf64_Ehdr& h) { h.e_type = ET_CORE; }},
        {"arm64", [](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }},
    };
    for (const auto& c : refused) {
        // Each case starts from the good header again, so one changed field alone causes the
        // refusal.
        Elf64_Ehdr h = good;
        c.change(h);
        EXPECT_FALSE(check_elf_header(bytes(h))) << c.name;
    }
    // The first 20 bytes already hold the identification, type and machine, all with good values;
    // the header is refused because it is cut short.
    EXPECT_FALSE(check_elf_header(bytes(good).first(20)));
    EXPECT_TRUE(check_elf_executable(UPDATER_FAKE_NEW));
    TempDir dir;
    put_file(dir / "script", "#!/bin/sh\necho Orvan 0.7.0\n");
    EXPECT_EQ(check_elf_executable(dir / "script").error(), "不是 ELF 文件");
}

// The limit given to the stand-in programs that do end. A sanitizer build of
// one takes 0.2 s of CPU to start and end; on a loaded machine that was up to
// 4 s (stress beside a build), and once past 10 s: the limit only guards
// against a hang and never decides a case.
constexpr auto kEnds = 300s;

TEST(SelfCheck, ProgramsThatPassAndFail) {
    EXPECT_TRUE(run_self_check(UPDATER_FAKE_NEW, "0.7.0", kEnds));
    // Only the program that never ends waits for the short limit.
    struct Case {
        const char* program;
        const char* version;
        std::chrono::milliseconds limit;
        std::string error;
    };
    // The program that ends with 3 prints nothing either, yet the exit status is what gets
    // reported, so the status is judged before the output. The 500 ms limit appears as 0.5s in the
    // text.
    const Case cases[] = {
        {UPDATER_FAKE_NEW, "0.8.0", kEnds, "输出中没有版本 0.8.0"},
        {UPDATER_FAKE_WRONG, "0.7.0", kEnds, "输出中没有版本 0.7.0"},
        {UPDATER_FAKE_FAIL, "0.7.0", kEnds, "退出码 3"},
        {UPDATER_FAKE_HANG, "0.7.0", 500ms, "0.5s 内未结束"},
        {"/nonexistent/orvan", "0.7.0", kEnds, "无法启动: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto checked = run_self_check(c.program, c.version, c.limit);
        ASSERT_FALSE(checked) << c.program;
        EXPECT_EQ(checked.error(), c.error) << c.program;
    }
    EXPECT_TRUE(output_names_version("Orvan v0.7.0\n", "0.7.0"));
    EXPECT_FALSE(output_names_version("Orvan 0.7.0.1\n", "0.7.0"));
    EXPECT_FALSE(output_names_version("", ""));
}

// A folder with a program in it, the package beside, and settings that
// replace that program.
struct ProgramFolder {
    TempDir dir;
    fs::path program = dir / "prog" / "orvan";
    fs::path package = dir / "data" / "update" / "orvan.new.exe";
    // Reads program while the members are being built, so program, and dir before it, must stay
    // declared above.
    UpdaterSettings settings = [this] {
        UpdaterSettings s = built_in_settings();
        s.executable = program;
        return s;
    }();

    ProgramFolder() {
        fs::create_directories(program.parent_path());
        fs::copy_file(UPDATER_FAKE_OLD, program);
        // Differs from the 0755 that swap_executable falls back to, so a test can tell that the
        // old program's mode was carried over.
        fs::permissions(program, fs::perms(0750));
        // More than one 65,536-byte block, so the swap's copy loop has to go round several times.
        // The padding does not stop the program from running.
        padded_copy(UPDATER_FAKE_NEW, package, 1'200'000);
    }
    std::string log() const { return slurp_file(update_log_path(dir / "data")); }
};

TEST(Swap, PutsTheNewProgramInPlace) {
    ProgramFolder f;
    // Read before the swap, because a successful swap removes the package.
    const std::string new_bytes = slurp_file(f.package);
    auto paths = swap_paths(f.package, f.settings);
    EXPECT_EQ(paths.target, f.program);
    EXPECT_EQ(paths.temporary, f.program.parent_path() / "orvan.new");
    // The probe uses the same name as the later copy, orvan.new, and removes it again, so the swap
    // finds the name free.
    ASSERT_TRUE(check_program_folder(paths));
    auto swapped = swap_executable(paths, "0.7.0", f.dir / "data", f.settings.limits);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(slurp_file(f.program), new_bytes);
    // The copy is created with 0700 and gets the old program's mode only after its bytes are
    // written, whatever the umask is.
    EXPECT_EQ(fs::status(f.program).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_FALSE(fs::exists(f.package));
    EXPECT_FALSE(fs::exists(paths.temporary));
    EXPECT_NE(f.log().find("[SWAP_OK] new version 0.7.0 落位 " + f.program.string()),
              std::string::npos)
        << f.log();
    // Runs the file under the program's own name, which shows that the new program both arrived
    // and can be started from there.
    auto ran = orvan::testing::run_program({f.program.string(), "--version"});
    EXPECT_EQ(ran.output, "Orvan 0.7.0\n");
}

TEST(Swap, ANewProgramThatFailsItsSelfCheckLeavesTheOldOne) {
    struct Case {
        const char* package;
        std::chrono::milliseconds limit;
        std::string error;
    };
    const Case cases[] = {
        {UPDATER_FAKE_FAIL, kEnds, "新程序自检失败（退出码 3），已保留当前版本"},
        {UPDATER_FAKE_WRONG, kEnds, "新程序自检失败（输出中没有版本 0.7.0），已保留当前版本"},
        {UPDATER_FAKE_HANG, 300ms, "新程序自检失败（0.3s 内未结束），已保留当前版本"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no case sees what another left behind.
        ProgramFolder f;
        const std::string old_bytes = slurp_file(f.program);
        // Takes the place of the good package that ProgramFolder put there.
        padded_copy(c.package, f.package, 1'200'000);
        f.settings.limits.self_check_timeout = c.limit;
        auto paths = swap_paths(f.package, f.settings);
        auto swapped = swap_executable(paths, "0.7.0", f.dir / "data", f.settings.limits);
        ASSERT_FALSE(swapped) << c.package;
        EXPECT_EQ(swapped.error(), c.error);
        EXPECT_EQ(slurp_file(f.program), old_bytes);
        EXPECT_FALSE(fs::exists(paths.temporary));
        // The package is removed only after the rename, so a failed self-check leaves it where it
        // was.
        EXPECT_TRUE(fs::exists(f.package));
    }
}

// Makes a folder unwritable for this process, whoever it runs as: by its
// mode for a user, by the immutable attribute for root (who passes modes).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
        if (::geteuid() != 0) {
            // Reading and searching stay allowed, so the program can still be found and read; only
            // creating, renaming and removing entries fail.
            fs::permissions(folder_, fs::perms(0555));
            ok_ = true;
            return;
        }
        int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // The present flags are read first and written back with one bit added, so the folder's
        // other attributes survive. If either call fails, ok() stays false.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // Must run before the folder is deleted, since entries of a read-only folder cannot be
    // removed. A user's folder gets a fixed 0755, not the mode it had before.
    ~ReadOnlyFolder() {
        if (::geteuid() != 0) {
            fs::permissions(folder_, fs::perms(0755));
            return;
        }
        int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // Clears this one bit and leaves the other attributes as they are.
            flags &= ~FS_IMMUTABLE_FL;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return ok_; }

private:
    // A copy of the path, since the caller may pass a temporary, and the destructor needs it
    // again.
    fs::path folder_;
    bool ok_ = false;
};

TEST(Swap, AnUnwritableProgramFolderIsRefusedWithTheWayOut) {
    ProgramFolder f;
    const std::string old_bytes = slurp_file(f.program);
    auto paths = swap_paths(f.package, f.settings);
    // Declared after f, so it is destroyed first and the folder is writable again when the TempDir
    // inside f is cleaned up.
    ReadOnlyFolder read_only(f.program.parent_path());
    if (!read_only.ok())
        GTEST_SKIP() << "this file system cannot make a folder read-only for root";
    auto checked = check_program_folder(paths);
    ASSERT_FALSE(checked);
    // The system's own text stands between the start and the end, and it differs: permission
    // denied for a user, operation not permitted for root on an immutable folder. So only the two
    // ends are compared.
    EXPECT_TRUE(
        checked.error().starts_with("程序目录 " + f.program.parent_path().string() + " 不可写（"))
        << checked.error();
    EXPECT_TRUE(checked.error().ends_with("无法自行更新；请用安装 Orvan 的软件包管理器更新"))
        << checked.error();
    auto swapped = swap_executable(paths, "0.7.0", f.dir / "data", f.settings.limits);
    ASSERT_FALSE(swapped);
    // Both calls fail while creating orvan.new and build their text in the same way. What was to
    // be created is named only for errors other than permission ones, so the texts are equal.
    EXPECT_EQ(swapped.error(), checked.error());
    EXPECT_EQ(slurp_file(f.program), old_bytes);
}

TEST(Restart, ArgumentsOfTheNewProgram) {
    struct Case {
        std::vector<const char*> argv;
        std::vector<std::string> expected;
    };
    // An old --upgraded goes together with the value after it, and the new pair is put at the end:
    // --upgraded 0.6.0 --x becomes --x --upgraded 0.7.0. A flag without a value, a null entry and
    // an empty list must not break this; the empty list gets orvan as its program name.
    const Case cases[] = {
        {{"/opt/orvan/orvan", "--data-dir=/d"},
         {"/opt/orvan/orvan", "--data-dir=/d", "--upgraded", "0.7.0"}},
        {{"orvan", "--upgraded", "0.6.0", "--x"}, {"orvan", "--x", "--upgraded", "0.7.0"}},
        {{"orvan", "--upgraded"}, {"orvan", "--upgraded", "0.7.0"}},
        {{"orvan", nullptr}, {"orvan", "--upgraded", "0.7.0"}},
        {{}, {"orvan", "--upgraded", "0.7.0"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(restart_arguments(c.argv, "0.7.0"), c.expected);
}

TEST(Restart, NothingToStartWithoutAnUpdate) {
    // A restart prepared earlier in this process would still be remembered, and the call below
    // could then replace the test program itself.
    testing::forget_prepared_restart();
    char name[] = "orvan";
    char* argv[] = {name, nullptr};
    EXPECT_TRUE(exec_updated_program(argv));
}

TEST(Restart, FirstStartAfterAnUpdateIsLogged) {
    TempDir dir;
    // Writable arrays, because argv holds char* and a string literal does not convert to that.
    char name[] = "orvan";
    char flag[] = "--upgraded";
    char version[] = "0.7.0";
    char* plain[] = {name};
    clean_after_upgrade(dir.path(), plain);
    EXPECT_FALSE(fs::exists(update_log_path(dir.path())));
    char* upgraded[] = {name, flag, version};
    clean_after_upgrade(dir.path(), upgraded);
    // The flag comes last with no version after it: the start is still logged, with an empty
    // version, and nothing is read past the end.
    char* last[] = {name, flag};
    clean_after_upgrade(dir.path(), last);
    auto lines = read_lines(update_log_path(dir.path()));
    // The plain start wrote no line; the two with the flag wrote one each.
    ASSERT_EQ(lines.size(), 2u);
    // The logged folder is that of the running test program, as the system names it, and not the
    // bare name in argv.
    auto folder = fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(lines[0].substr(23), "[UPGRADED_BOOT] version=0.7.0 exe_dir=" + folder);
    EXPECT_EQ(lines[1].substr(23), "[UPGRADED_BOOT] version= exe_dir=" + folder);
}

} // namespace
} // namespace orvan::updater
