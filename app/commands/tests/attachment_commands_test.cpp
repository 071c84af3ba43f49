// The attachment commands through the dispatcher, on an in-memory core:
// which save paths are written, and the answers that need no server.

#include "api/tests/core_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "common/base64.hpp"
#include "crypto/credential_store.hpp"
#include "shell/recording_shell.hpp"
#include "store/attachments.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The text mixes ASCII with Chinese so that bytes and characters differ: 19 ASCII bytes plus four
// characters of three UTF-8 bytes each make 31. The download reply must report those 31 bytes.
const std::string kContent = "attachment content 附件内容";

// Each test gets its own core, one stored attachment and an empty save folder. The shell object is
// shared between the fixture and the state, so a test can queue a dialog answer and the command
// run by the dispatcher then receives it.
class AttachmentCommands : public api::test::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // Without this offer the state has no core, and the commands would stop at the readiness
        // check instead of reaching the attachment code.
        ASSERT_TRUE(state.core_slot().offer(core));
        message_id = insert(message(inbox, 11, 1000));
        auto ref = core->blobs()->write_blob(account, as_bytes(kContent));
        ASSERT_TRUE(ref);
        blob_ref = *ref;
        attachment_id = add_attachment(message_id, blob_ref);
        save_dir = dir.path() / "saved";
        fs::create_directories(save_dir);
    }
    // Inserts one attachment row and returns its id. The ref decides the path a command takes: a
    // blob's name means the content is already stored, an empty one means it would have to come
    // from the server. The size column is a fixed 10 and does not follow kContent, so a reply that
    // says 10 was read from the row and one that says 31 was measured on the content.
    std::int64_t add_attachment(std::int64_t message, const std::string& ref) {
        return sql_insert("INSERT INTO attachment(message_id, filename, mime_type, size, "
                          "is_inline, blob_ref, part_path, cte) VALUES (" +
                          std::to_string(message) + ", 'a.txt', 'text/plain', 10, 0, '" + ref +
                          "', '2', 'base64')");
    }
    ReplyOutcome call(const std::string& name, const api::ArgJson& args) {
        return testing::call_and_wait(state, name, args);
    }
    // Passing 0 for the attachment selects the fixture's own one, so 0 itself can't be sent
    // through this helper.
    ReplyOutcome download(const std::string& path, std::int64_t attachment = 0) {
        return call("download_attachment",
                    {{"messageId", message_id},
                     {"attachmentId", attachment ? attachment : attachment_id},
                     {"savePath", path}});
    }
    // Binary mode keeps the bytes as written. A missing file reads as an empty string, which can't
    // be mistaken for kContent.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
    // The shell must stay declared above the state, because members are initialised in declaration
    // order and the state is built from it.
    AppState state{"/nonexistent-orvan-test", shell};
    std::int64_t message_id = 0, attachment_id = 0;
    std::string blob_ref;
    fs::path save_dir;
};

// Two kinds of permission are gathered first, one from a save dialog and one from a name resolved
// in a picked folder. The table then tries those two paths and their near misses against the same
// state.
TEST_F(AttachmentCommands, OnlyPathsADialogHandedOutAreWritten) {
    // A file chosen in a save dialog, and a name found in a chosen folder.
    const auto chosen = save_dir / "chosen.txt";
    // The answer has to be queued before the call, since the command takes it while it runs.
    shell->queue_dialog(std::vector<fs::path>{chosen});
    ASSERT_TRUE(call("attachment_save_path", {{"filename", "a.txt"}}).ok);
    const auto picked = save_dir / "picked";
    fs::create_directories(picked);
    shell->queue_dialog(std::vector<fs::path>{picked});
    ASSERT_TRUE(call("directory_pick_path", api::ArgJson::object()).ok);
    // The parent step in the requested name must not lead out of the folder: "../a.txt" comes back
    // as picked/a.txt, which the last line of the test confirms.
    auto unique = call("resolve_unique_path", {{"dir", picked.string()}, {"filename", "../a.txt"}});
    ASSERT_TRUE(unique.ok);
    // The reply is JSON text, so the path is parsed out of its quotes before it is used as a path.
    const auto in_picked = api::Json::parse(unique.text).get<std::string>();
    // No name is given outside a chosen folder.
    EXPECT_EQ(call("resolve_unique_path", {{"dir", save_dir.string()}, {"filename", "b.txt"}}).text,
              "目录不是本次运行中目录对话框选定的位置: " + save_dir.string());

    const std::string refused =
        "配置缺失或非法: 该路径不是本次运行中保存对话框或所选目录中给出的位置";
    // An empty second field means the download must succeed; otherwise it is the exact error.
    // Picking a folder does not open all of it: picked/other.txt is refused because only a.txt was
    // handed out there. The path through x/.. is refused for its form, although it spells the
    // chosen file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {chosen.string(), ""},
        {in_picked, ""},
        {(save_dir / "b.txt").string(), refused},
        {(save_dir / "never-chosen.txt").string(), refused},
        {(picked / "other.txt").string(), refused},
        {(save_dir / "x" / ".." / "chosen.txt").string(), "配置缺失或非法: 路径含有 . 或 .."},
        {"chosen.txt", "配置缺失或非法: 路径不是绝对路径"},
        {"", "配置缺失或非法: 路径不是绝对路径"},
        {save_dir.string() + "/", "配置缺失或非法: 路径不指向文件"},
    };
    for (const auto& [path, error] : cases) {
        auto out = download(path);
        if (error.empty()) {
            ASSERT_TRUE(out.ok) << path << ": " << out.text;
            EXPECT_EQ(read(path), kContent);
        } else {
            EXPECT_EQ(out.text, error) << path;
            // A refused path must not have been created. The empty path and the one ending in a
            // slash are left out, the latter because it names save_dir, which exists. The x/..
            // path counts as absent only because x was never made; creating that folder would let
            // it resolve to chosen.txt, which an earlier case wrote.
            EXPECT_FALSE(!path.empty() && path.back() != '/' && fs::exists(path)) << path;
        }
    }
    EXPECT_EQ(in_picked, (picked / "a.txt").string());
}

TEST_F(AttachmentCommands, StoredContentIsAnsweredWithoutTheServer) {
    const auto path = save_dir / "a.txt";
    shell->queue_dialog(std::vector<fs::path>{path});
    ASSERT_TRUE(call("attachment_save_path", {{"filename", "a.txt"}}).ok);
    // The old text is 44 bytes against 31 for the new content, so a write that did not truncate
    // would leave 13 old bytes at the end. The temporary stream closes at the end of this
    // statement, before the download starts.
    std::ofstream(path) << "an older, longer file that is replaced whole";
    auto out = download(path.string());
    ASSERT_TRUE(out.ok) << out.text;
    // The digest is the blob's own name: the same SHA-256 of the content.
    const std::string digest = fs::path(blob_ref).stem().string();
    // The path is pasted into the expected JSON unescaped, which holds as long as the temporary
    // directory's name has no quote or backslash.
    EXPECT_EQ(out.text, R"({"savedPath":")" + path.string() + R"(","size":)" +
                            std::to_string(kContent.size()) + R"(,"sha256":")" + digest + "\"}");
    EXPECT_EQ(read(path), kContent);

    auto bytes =
        call("get_attachment_bytes", {{"messageId", message_id}, {"attachmentId", attachment_id}});
    ASSERT_TRUE(bytes.ok) << bytes.text;
    // The answer is a bare JSON string of base64, with no object around it.
    EXPECT_EQ(bytes.text, api::Json(base64_encode(as_bytes(kContent))).dump());

    auto rows = call("refresh_attachments", {{"messageId", message_id}});
    ASSERT_TRUE(rows.ok) << rows.text;
    // Here the size is the row's 10, not the 31 bytes of the blob, and the row's blob_ref and
    // part_path are not passed to the page.
    EXPECT_EQ(rows.text, R"([{"id":)" + std::to_string(attachment_id) +
                             R"(,"filename":"a.txt","mimeType":"text/plain","size":10,)"
                             R"("contentId":null,"isInline":false}])");
}

// The steps build on each other: each one removes the reason for the previous refusal or adds a
// new one, so their order matters.
TEST_F(AttachmentCommands, RefusalsBeforeAnyServerContact) {
    const auto path = save_dir / "r.txt";
    shell->queue_dialog(std::vector<fs::path>{path});
    ASSERT_TRUE(call("attachment_save_path", {{"filename", "r.txt"}}).ok);
    const auto second = insert(message(inbox, 12, 2000));
    // Both new attachments have an empty ref, so neither can be answered from the blob store. This
    // one belongs to the second message, the next to the fixture's message.
    const auto foreign = add_attachment(second, "");
    const auto missing_blob = add_attachment(message_id, "");
    auto id = [](std::int64_t v) { return std::to_string(v); };

    EXPECT_EQ(download(path.string(), 999).text, "存储层: not found: attachment 999");
    EXPECT_EQ(download(path.string(), foreign).text,
              "存储层: not found: attachment " + id(foreign) + " 不属于 message " + id(message_id));
    // Message 998 does not exist, yet the answer is about the attachment not belonging to it: the
    // pair is checked, not the message alone.
    EXPECT_EQ(call("get_attachment_bytes", {{"messageId", 998}, {"attachmentId", foreign}}).text,
              "存储层: not found: attachment " + id(foreign) + " 不属于 message 998");
    // Not stored, and the account has no server settings.
    EXPECT_EQ(download(path.string(), missing_blob).text, "配置缺失或非法: 账户缺 imap_host");

    // The folder's UIDVALIDITY moved on since the message was stored: its UID
    // may now name another message.
    sql_insert("UPDATE account SET imap_host = '127.0.0.1', imap_port = 9, imap_security = 'tls'");
    ASSERT_TRUE(
        await(core->current_credential_store()->put("cred:1", SecretBytes::from_text("pw"))));
    // The message was recorded under 7, so moving the folder to 8 makes the two differ.
    sql_insert("UPDATE folder SET uidvalidity = 8 WHERE id = " + id(inbox));
    EXPECT_EQ(download(path.string(), missing_blob).text,
              "目标不存在: 文件夹 UIDVALIDITY 已变化（邮件记录 7，现为 8），原 UID "
              "可能已指向另一封邮件，请先同步再取附件");
    // A message kept only on this device has nothing on the server to read.
    sql_insert("UPDATE message SET uid = 0 WHERE id = " + id(message_id));
    EXPECT_EQ(
        call("get_attachment_bytes", {{"messageId", message_id}, {"attachmentId", missing_blob}})
            .text,
        "目标不存在: message " + id(message_id) + " 无服务端副本，无法从服务器读取附件");
    // The save dialog did hand out this path, so its absence shows that a failed download leaves
    // no empty or partial file behind.
    EXPECT_FALSE(fs::exists(path));

    EXPECT_EQ(call("refresh_attachments", {{"messageId", second + 100}}).text,
              "存储层: not found: message " + id(second + 100));
    // This message exists but was given no attachment row, so it gets a different refusal from the
    // unknown id above.
    const auto bare = insert(message(inbox, 13, 3000));
    EXPECT_EQ(call("refresh_attachments", {{"messageId", bare}}).text,
              "目标不存在: message " + id(bare) + " 无附件标记或无服务端 UID，无法补提取");
}

// The remote-image command shares the core and the dispatcher: its
// arguments, and a refusal made before any connection.
TEST_F(AttachmentCommands, RemoteImageArgumentsAndALoopbackRefusal) {
    EXPECT_EQ(
        call("fetch_remote_image", {{"url", "http://127.0.0.1:9/x.png"}, {"accountId", 1}}).text,
        "协议层: 协议响应异常: 图片地址指向本机、内网或保留地址，已拒绝（127.0.0.1）");
    // Leaving out accountId is no argument error: the call gets as far as the check of the scheme.
    EXPECT_EQ(call("fetch_remote_image", {{"url", "ftp://example.com/x.png"}}).text,
              "配置缺失或非法: 图片代理仅支持 http/https 地址");
    // An accountId that is present must still be a number; the string "1" is not converted.
    EXPECT_FALSE(call("fetch_remote_image", {{"url", "http://x/"}, {"accountId", "1"}}).ok);
}

} // namespace
} // namespace orvan::commands
