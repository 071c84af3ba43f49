#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "shell/recording_shell.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::DialogKind;
using shell::RecordingShell;

class PickCommandsTest : public ::testing::Test {
protected:
    PickCommandsTest() {
        std::string templ = (fs::temp_directory_path() / "orvan-pick-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
    }
    ~PickCommandsTest() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    ReplyOutcome call(const std::string& name, const api::ArgJson& args = api::ArgJson::object()) {
        return testing::call_and_wait(state, name, args);
    }

    fs::path file(std::string_view name, std::string_view data) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    // A file of this size that takes no disk.
    fs::path sparse(std::string_view name, off_t size) {
        const auto path = dir / name;
        std::ofstream(path).close();
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    }

    fs::path dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    AppState state{"/nonexistent-orvan-test", shell};
};

TEST_F(PickCommandsTest, PickersAnswerNamesAndContentsInDialogOrder) {
    const auto a = file("报告 a.txt", "hello");
    const auto empty = file("empty.bin", "");
    const auto odd = file(std::string("n\xff\x01.eml"), "ab");
    shell->queue_dialog(std::vector<fs::path>{a, empty, odd});
    auto out = call("pick_attachment_files");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, R"([{"name":"报告 a.txt","rawB64":"aGVsbG8="},)"
                        R"({"name":"empty.bin","rawB64":""},)"
                        "{\"name\":\"n\xEF\xBF\xBD\\u0001.eml\",\"rawB64\":\"YWI=\"}]");

    shell->queue_dialog(std::vector<fs::path>{a, "/"});
    auto eml = call("pick_eml_files");
    EXPECT_FALSE(eml.ok); // "/" is a folder: read error naming the fallback
    EXPECT_TRUE(eml.text.starts_with("读取 import.eml 失败: ")) << eml.text;

    const auto dialogs = shell->dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::OpenFiles);
    EXPECT_TRUE(dialogs[0].filters.empty());
    EXPECT_EQ(dialogs[0].parent_window, "main");
    ASSERT_EQ(dialogs[1].filters.size(), 1u);
    EXPECT_EQ(dialogs[1].filters[0].label, "EML 邮件文件");
    EXPECT_EQ(dialogs[1].filters[0].extensions, std::vector<std::string>{"eml"});

    // Cancelled: an empty list.
    EXPECT_EQ(call("pick_attachment_files").text, "[]");
    EXPECT_EQ(call("pick_eml_files").text, "[]");
}

TEST_F(PickCommandsTest, AttachmentLimitIsExactlyTwentyFiveMebibytes) {
    const auto exact = sparse("exact.bin", 26'214'400);
    const auto over = sparse("over.bin", 26'214'401);
    const auto small = file("small.txt", "x");

    shell->queue_dialog(std::vector<fs::path>{exact});
    auto ok = call("pick_attachment_files");
    ASSERT_TRUE(ok.ok) << ok.text.substr(0, 200);
    // Read as text: a JSON parser here would cost more than the command.
    const std::string head = R"([{"name":"exact.bin","rawB64":")";
    const std::string tail = "\"}]";
    ASSERT_TRUE(ok.text.starts_with(head) && ok.text.ends_with(tail)) << ok.text.substr(0, 200);
    const auto encoded = std::string_view(ok.text).substr(head.size());
    EXPECT_EQ(encoded.size() - tail.size(), 26'214'400u / 3 * 4 + 4);
    // Zero bytes; 26,214,400 is one more than a multiple of three.
    EXPECT_EQ(encoded.find_first_not_of('A'), encoded.size() - tail.size() - 2);
    EXPECT_TRUE(encoded.ends_with("==" + tail));

    shell->queue_dialog(std::vector<fs::path>{small, over, exact});
    EXPECT_EQ(call("pick_attachment_files").text, "附件 over.bin 超过 25MB 上限，请分段压缩后添加");
    // The EML picker has no limit.
    shell->queue_dialog(std::vector<fs::path>{over});
    EXPECT_TRUE(call("pick_eml_files").ok);
}

TEST_F(PickCommandsTest, OneUnreadableFileFailsTheWholeCall) {
    const auto first = file("1.txt", "a");
    const auto third = file("3.txt", "c");
    shell->queue_dialog(std::vector<fs::path>{first, dir / "2.txt", third});
    EXPECT_EQ(call("pick_attachment_files").text, "读取 2.txt 信息失败: No such file or directory");
    shell->queue_dialog(std::vector<fs::path>{first, dir / "2.txt", third});
    EXPECT_EQ(call("pick_eml_files").text, "读取 2.txt 失败: No such file or directory");
    if (::geteuid() != 0) {
        const auto locked = file("locked.txt", "secret");
        fs::permissions(locked, fs::perms::none);
        shell->queue_dialog(std::vector<fs::path>{first, locked});
        EXPECT_EQ(call("pick_attachment_files").text, "读取 locked.txt 失败: Permission denied");
    }
    shell->queue_dialog(std::unexpected(std::string("no display")));
    EXPECT_EQ(call("pick_attachment_files").text, "文件对话框任务失败: no display");
}

TEST_F(PickCommandsTest, SaveAndFolderDialogsGrantWhatTheyHandOut) {
    ::setenv("USERPROFILE", dir.c_str(), 1);
    const auto target = dir / "saved.txt";
    shell->queue_dialog(std::vector<fs::path>{target});
    auto saved = call("attachment_save_path", {{"filename", "a:b.txt"}});
    EXPECT_EQ(saved.text, api::Json(target.string()).dump());
    EXPECT_FALSE(fs::exists(target)); // creates nothing
    EXPECT_TRUE(call("write_text_file", {{"path", target.string()}, {"content", "ok"}}).ok);

    const auto picked = dir / "out";
    fs::create_directory(picked);
    shell->queue_dialog(std::vector<fs::path>{picked});
    EXPECT_EQ(call("directory_pick_path").text, api::Json(picked.string()).dump());
    auto named = call("resolve_unique_path", {{"dir", picked.string()}, {"filename", "x.txt"}});
    ASSERT_TRUE(named.ok);
    EXPECT_TRUE(call("write_text_file",
                     {{"path", api::Json::parse(named.text).get<std::string>()}, {"content", ""}})
                    .ok);

    EXPECT_EQ(call("attachment_save_path", {{"filename", ""}}).text, "null");
    EXPECT_EQ(call("directory_pick_path").text, "null");
    shell->queue_dialog(std::unexpected(std::string("boom")));
    EXPECT_EQ(call("directory_pick_path").text, "目录对话框任务失败: boom");
    shell->queue_dialog(std::unexpected(std::string("boom")));
    EXPECT_EQ(call("attachment_save_path", {{"filename", "x"}}).text, "对话框任务失败: boom");

    const auto dialogs = shell->dialogs();
    ASSERT_GE(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].kind, DialogKind::Save);
    EXPECT_EQ(dialogs[0].suggested_name, "ab.txt"); // cleaned like a name for a path
    EXPECT_EQ(dialogs[0].start_folder, dir / "Downloads");
    EXPECT_EQ(dialogs[1].kind, DialogKind::Folder);
    ::unsetenv("USERPROFILE");
}

} // namespace
} // namespace orvan::commands
