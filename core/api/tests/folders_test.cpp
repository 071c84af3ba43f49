// The folder commands on an in-memory core whose account has no usable IMAP
// settings: what they do locally, and what they refuse before any server.

#include "api/folder_server.hpp"
#include "api/folders.hpp"
#include "core_fixture.hpp"

#include "store/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvan::api {
namespace {

using Folders = test::CoreFixture;

// An account id that does not exist is no error for the three reading commands. Each answers with
// its empty form: an empty list, the text "[]", and zero totals that still carry the id asked for.
TEST_F(Folders, AnUnknownAccountHasNothing) {
    auto folders = await(list_folders(*core, 999));
    ASSERT_TRUE(folders) << folders.error().text();
    EXPECT_TRUE(folders->empty());
    auto unread = await(folder_unread_counts(*core, 999));
    ASSERT_TRUE(unread);
    EXPECT_EQ(*unread, "[]");
    auto stats = await(folder_stats(*core, 999));
    ASSERT_TRUE(stats);
    EXPECT_EQ(dump_json(to_json(*stats)),
              R"({"accountId":999,"totalMessages":0,"totalBytes":0,"folders":[]})");
}

// Three folders with four messages: one unread and one read in the inbox, one orphaned in `other`,
// one unread in the Japanese folder. The same rows go through the three reading commands, which
// differ in whether they list empty folders and whether they decode names.
TEST_F(Folders, CountsLeaveOutReadAndOrphanedMessagesAndNamesAreShownDecoded) {
    // "&ZeVnLIqe-" is the modified UTF-7 of 日本語.
    auto japanese = sql_insert("INSERT INTO folder(account_id, remote_name, display_name, "
                               "sort_order) VALUES (" +
                               std::to_string(account) + ", '&ZeVnLIqe-', '&ZeVnLIqe-', -1)");
    // Both inbox bodies are set by hand because the byte total below is worked out from them.
    auto unread = message(inbox, 1, 1000);
    unread.body_text = "你好吗";
    insert(unread);
    auto read = message(inbox, 2, 2000);
    read.flags = store::kFlagSeen;
    read.body_text = "";
    insert(read);
    // The row is inserted live and orphaned by a direct UPDATE, so its flags stay unread. Its
    // absence from the counts can then only come from the orphaned column.
    auto orphan = insert(message(other, 3, 3000));
    sql_insert("UPDATE message SET orphaned = 1 WHERE id = " + std::to_string(orphan));
    insert(message(japanese, 4, 4000));

    auto counts = await(folder_unread_counts(*core, account));
    ASSERT_TRUE(counts) << counts.error().text();
    auto parsed = nlohmann::json::parse(*counts);
    // The counts come back as finished JSON text, not as records. No blank anywhere means it is
    // written in compact form.
    EXPECT_EQ(counts->find(' '), std::string::npos);
    // A folder with nothing unread gets no entry at all. `other` holds only the orphan, so two of
    // the three folders are reported.
    ASSERT_EQ(parsed.size(), 2u);
    for (const auto& line : parsed) {
        EXPECT_EQ(line.begin().key(), "folderId");
        EXPECT_EQ(line["unread"], 1);
        EXPECT_TRUE(line["folderId"] == inbox || line["folderId"] == japanese);
    }

    auto folders = await(list_folders(*core, account));
    ASSERT_TRUE(folders) << folders.error().text();
    ASSERT_EQ(folders->size(), 3u);
    EXPECT_EQ((*folders)[0].display_name, "日本語"); // sort order -1 comes first
    // Decoding touches the shown name alone. The remote name keeps its encoded form, since that is
    // the name the server knows the folder by.
    EXPECT_EQ((*folders)[0].remote_name, "&ZeVnLIqe-");

    auto stats = await(folder_stats(*core, account));
    ASSERT_TRUE(stats) << stats.error().text();
    // Two in the inbox and one in the Japanese folder. The read message counts here, the orphan
    // does not.
    EXPECT_EQ(stats->total_messages, 3);
    ASSERT_EQ(stats->folders.size(), 3u);
    // Unlike list_folders, the statistics hand out the stored name without decoding it.
    EXPECT_EQ(stats->folders[0].name, "&ZeVnLIqe-");
    EXPECT_EQ(stats->folders[1].folder_id, inbox);
    EXPECT_EQ(stats->folders[1].messages, 2);
    EXPECT_EQ(stats->folders[1].bytes, 9); // three Chinese characters and an empty body
    // Statistics keep a line for a folder without live messages, where the unread counts drop it.
    EXPECT_EQ(stats->folders[2].messages, 0);
}

// The role and the name are handled separately. A missing role clears the stored one, while a
// missing or blank name leaves the shown name as it was.
TEST_F(Folders, RolesAndNamesAreMappedAsGiven) {
    struct Case {
        std::optional<std::string> use;
        std::optional<std::string> name;
        std::string want_use;
        std::string want_name;
    };
    // The rows run in order on the same inbox, and each starts from what the one before left. The
    // last row expects "Reports" because the third stored it, and its blank name changed nothing.
    // "Sent" ends as NULL since roles are matched with their exact case.
    const Case cases[] = {
        {"sent", std::nullopt, "sent", "INBOX"},
        {"Sent", std::nullopt, "<null>", "INBOX"},
        {std::nullopt, " Reports ", "<null>", "Reports"},
        {"archive", "   ", "archive", "Reports"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(await(set_folder_mapping(*core, inbox, c.use, c.name)));
        EXPECT_EQ(text("SELECT COALESCE(special_use, '<null>') FROM folder WHERE id = " +
                       std::to_string(inbox)),
                  c.want_use);
        EXPECT_EQ(text("SELECT display_name FROM folder WHERE id = " + std::to_string(inbox)),
                  c.want_name);
    }
    ASSERT_TRUE(await(set_folder_mapping(*core, other, "archive", std::nullopt)));
    // A role is not unique within an account: the inbox still has "archive" from the last row, and
    // giving it to `other` does not take it away.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folder WHERE special_use = 'archive'"), 2);
    // Mapping a folder id that does not exist succeeds without doing anything, whereas mark_folder
    // reports such an id as an error.
    EXPECT_TRUE(await(set_folder_mapping(*core, 999, "sent", std::nullopt)));
}

// Marking a folder changes flags on all its rows but queues server work only for those the server
// can have. The message count exceeds kMarkFolderBatch, so the work has to continue past the first
// batch.
TEST_F(Folders, MarkingAFolderQueuesEveryLiveMessageBeyondOneBatch) {
    auto first = message(inbox, 1, 1000);
    // Two other flags are set beforehand, so the payloads show that marking changes the seen bit
    // and nothing else: 6 becomes 7, and later 6 again.
    first.flags = store::kFlagAnswered | store::kFlagFlagged;
    auto source = insert(first);
    // The source and its total - 1 copies make `total` live server messages, one full batch and
    // 501 more.
    const std::int64_t total = kMarkFolderBatch + 501;
    seed_copies(source, inbox, 2, total - 1);
    auto orphan = insert(message(inbox, total + 1, 1));
    sql_insert("UPDATE message SET orphaned = 1 WHERE id = " + std::to_string(orphan));
    auto imported = message(inbox, -1, 2); // a file import: never on a server
    imported.uidvalidity = 0;
    auto local = insert(imported);
    auto elsewhere = message(other, 1, 5);
    elsewhere.in_reply_to = first.message_id; // same thread, unread in another folder
    insert(elsewhere);

    auto changed = await(mark_folder(*core, inbox, true));
    ASSERT_TRUE(changed) << changed.error().text();
    // The result counts rows whose flags changed, not operations queued, so it is two higher than
    // the queue length checked below.
    EXPECT_EQ(*changed, total + 2); // the orphaned and the imported rows count
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message WHERE folder_id = " + std::to_string(inbox) +
                     " AND (flags & 1) = 0"),
              0);
    EXPECT_EQ(sync_op_count(), total);
    // Counting distinct messages as well as rows shows that no message was skipped or queued twice
    // where one batch ends and the next begins.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_id) FROM sync_op WHERE op_type = 'flags' "
                     "AND folder_id = " +
                     std::to_string(inbox)),
              total);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_op WHERE message_id IN (" + std::to_string(orphan) +
                     "," + std::to_string(local) + ")"),
              0);
    // The payload carries the resulting flags as a whole, not a difference, together with the uid
    // and uidvalidity that identify the message on the server.
    EXPECT_EQ(text("SELECT payload_json FROM sync_op WHERE message_id = " + std::to_string(source)),
              R"({"flags":7,"folder_id":)" + std::to_string(inbox) +
                  R"(,"uid":1,"uidvalidity":7})");
    // The thread's unread count is worked out over all folders. The reply in `other` is still
    // unread, so one remains; setting the count to zero would lose it.
    EXPECT_EQ(scalar("SELECT unread_count FROM thread WHERE id = (SELECT thread_id FROM message "
                     "WHERE id = " +
                     std::to_string(source) + ")"),
              1);

    // Already read: nothing changes, every live message is queued again.
    auto again = await(mark_folder(*core, inbox, true));
    ASSERT_TRUE(again);
    // The return value and the queue part ways here: no row changes, yet another `total`
    // operations are added.
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(sync_op_count(), 2 * total);

    auto unread = await(mark_folder(*core, inbox, false));
    ASSERT_TRUE(unread);
    // By now the source has several operations in the queue, so the newest is picked by its id.
    EXPECT_EQ(text("SELECT payload_json FROM sync_op WHERE message_id = " + std::to_string(source) +
                   " ORDER BY id DESC LIMIT 1"),
              R"({"flags":6,"folder_id":)" + std::to_string(inbox) +
                  R"(,"uid":1,"uidvalidity":7})");

    // An existing folder without messages gives zero and no error, unlike the missing folder that
    // follows.
    auto empty = await(mark_folder(*core, add_folder("Empty"), true));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0);

    auto missing = await(mark_folder(*core, 999, true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "目标不存在: folder 999");
}

// Creating and renaming share the same name rules and error texts. Renaming `other` would need the
// server, so getting the name's own error shows that the check comes first.
TEST_F(Folders, BadNamesAreRefusedBeforeAnythingIsStored) {
    struct Case {
        std::string name;
        std::string error;
    };
    const std::string prefix = "配置缺失或非法: ";
    // The NUL case passes its length explicitly, since a string built from the bare literal would
    // end after "a". Blanks and tabs alone count as an empty name because the name is trimmed
    // first.
    const Case cases[] = {
        {"", prefix + "文件夹名不能为空"},
        {"   \t ", prefix + "文件夹名不能为空"},
        {"a\r\nb", prefix + "文件夹名不能包含换行、NUL 或其他控制字符"},
        {std::string("a\0b", 3), prefix + "文件夹名不能包含换行、NUL 或其他控制字符"},
        {"a/b", prefix + "文件夹名不能包含层级分隔符“/”"},
        {std::string(1000, 'x'), prefix + "文件夹名过长（最多 255 个字符）"},
        {"bad \xff byte", prefix + "文件夹名不是有效的 UTF-8 文本"},
    };
    for (const auto& c : cases) {
        auto created = await(create_folder(*core, account, std::nullopt, c.name));
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error().text(), c.error);
        auto renamed = await(rename_folder(*core, other, c.name));
        ASSERT_FALSE(renamed) << c.name;
        EXPECT_EQ(renamed.error().text(), c.error);
    }
    // The limit is inclusive: 255 characters pass. The separator is a parameter, so a dot is
    // refused just where the server uses it to divide levels.
    EXPECT_TRUE(check_folder_name(std::string(255, 'x'), '/'));
    EXPECT_FALSE(check_folder_name("a.b", '.'));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folder"), 2);
    EXPECT_EQ(sync_op_count(), 0);
}

// With no server to reach, a new folder is kept as an unsynced row and a pending operation is
// queued to create it later.
TEST_F(Folders, WithoutTheServerACreationIsStoredAndQueued) {
    auto created = await(create_folder(*core, account, std::nullopt, "  Projects "));
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(created->display_name, "Projects");
    EXPECT_EQ(created->remote_name, "Projects");
    EXPECT_FALSE(created->is_synced);

    auto child = await(create_folder(*core, account, created->id, "日本語 & more"));
    ASSERT_TRUE(child) << child.error().text();
    // The parent's remote name and the separator go in front, and then the new name is encoded. In
    // modified UTF-7 a literal & is written as "&-", hence "&- more".
    EXPECT_EQ(child->remote_name, "Projects/&ZeVnLIqe- &- more");
    EXPECT_EQ(child->display_name, "日本語 & more");
    EXPECT_EQ(child->parent_id, created->id);
    EXPECT_EQ(text("SELECT payload_json FROM sync_op ORDER BY id DESC LIMIT 1"),
              R"({"folder_id":)" + std::to_string(child->id) +
                  R"(,"op":"create_folder","remote_name":"Projects/&ZeVnLIqe- &- more"})");
    // Folder creations are queued under the type 'append' with both id columns NULL. The payload's
    // "op" tells what to do, and its "folder_id" tells for which row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_op WHERE op_type = 'append' AND folder_id IS "
                     "NULL AND message_id IS NULL AND state = 'pending'"),
              2);

    // Refused locally: a duplicate, a missing parent, a parent of another account.
    auto twice = await(create_folder(*core, account, std::nullopt, "Projects"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "配置缺失或非法: 同名文件夹已存在: Projects");
    auto orphan = await(create_folder(*core, account, 999, "X"));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text(), "目标不存在: folder 999");
    auto stranger = sql_insert("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                               "VALUES ('acct-2', 'imap', 'password', 'b@example.com', 'cred:2')");
    auto theirs = sql_insert("INSERT INTO folder(account_id, remote_name, display_name) VALUES (" +
                             std::to_string(stranger) + ", 'Theirs', 'Theirs')");
    auto crossed = await(create_folder(*core, account, theirs, "X"));
    ASSERT_FALSE(crossed);
    EXPECT_EQ(crossed.error().text(), "存储层: config: parent 文件夹不存在或跨账号");
    // Still the two operations from above: none of the three refusals left anything in the queue.
    EXPECT_EQ(sync_op_count(), 2);
}

// Renaming a protected folder changes its shown name locally and leaves the remote name alone. For
// other folders a new name must reach the server first, and a failure there leaves the stored row
// unchanged.
TEST_F(Folders, RenameAndDeleteNeedTheServerButNotForAProtectedName) {
    auto trash = sql_insert("INSERT INTO folder(account_id, remote_name, display_name, "
                            "is_protected) VALUES (" +
                            std::to_string(account) + ", 'Trash', 'Trash', 1)");
    ASSERT_TRUE(await(rename_folder(*core, trash, " 已删除 ")));
    EXPECT_EQ(text("SELECT display_name || '|' || remote_name FROM folder WHERE id = " +
                   std::to_string(trash)),
              "已删除|Trash");

    auto renamed = await(rename_folder(*core, other, "Elsewhere"));
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().text().starts_with("配置缺失或非法: ")) << renamed.error().text();
    EXPECT_EQ(text("SELECT remote_name FROM folder WHERE id = " + std::to_string(other)),
              "Archive");
    // Same server name: only the shown name changes, no server needed.
    ASSERT_TRUE(await(rename_folder(*core, other, "Archive")));

    // The store itself refuses this deletion, as its error prefix shows, so a protected folder
    // gets a different answer from one whose server is out of reach.
    auto protected_delete = await(delete_folder(*core, trash));
    ASSERT_FALSE(protected_delete);
    EXPECT_EQ(protected_delete.error().text(),
              "存储层: config: 默认文件夹（收件箱/草稿/已发送/已删除/垃圾）不可删除");
    auto missing = await(delete_folder(*core, 999));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "存储层: not found: folder 999");
    auto no_server = await(delete_folder(*core, other));
    ASSERT_FALSE(no_server);
    // The local row must survive when the server deletion cannot be made; otherwise the folder
    // would vanish here while still existing there.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM folder WHERE id = " + std::to_string(other)), 1);
}

// The naming helpers need no core or database, so they are called directly with both common
// separators.
TEST(FolderNames, ServerNamesAreBuiltWithTheSeparatorAndEncoded) {
    EXPECT_EQ(remote_folder_name(std::nullopt, "Reports", '/'), "Reports");
    EXPECT_EQ(remote_folder_name("INBOX", "2024", '.'), "INBOX.2024");
    EXPECT_EQ(remote_folder_name("Projects", "项目", '/'), "Projects/&mHl27g-");
    // Renaming replaces only what follows the last separator. With '.' as separator, the slash in
    // "INBOX.a/b" is an ordinary character and goes along with the rest of that part.
    EXPECT_EQ(renamed_remote_name("Archive/2023/Q1", "Q2", '/'), "Archive/2023/Q2");
    EXPECT_EQ(renamed_remote_name("Notes", "Ideas", '/'), "Ideas");
    EXPECT_EQ(renamed_remote_name("INBOX.a/b", "c", '.'), "INBOX.c");
    EXPECT_EQ(decode_folder_display_name("&ZeVnLIqe-"), "日本語");
    // An & that starts no complete encoded run is not an error. The name is returned as it stands.
    EXPECT_EQ(decode_folder_display_name("R&D"), "R&D");

    // Children come before their parents, so no folder is deleted while it still has folders below
    // it.
    EXPECT_EQ(folder_delete_order({"A", "A/B", "A/B/C", "A/D"}, '/'),
              (std::vector<std::string>{"A/B/C", "A/B", "A/D", "A"}));
    EXPECT_EQ(folder_delete_order({"A"}, '/'), (std::vector<std::string>{"A"}));

    // Only a foreign key failure is turned into a text for the user. Other store errors pass
    // through unchanged.
    auto fk = map_folder_delete_error(ApiError::store("sql: FOREIGN KEY constraint failed"));
    EXPECT_EQ(fk.text(),
              "配置缺失或非法: 删除文件夹失败：存在未清理的关联数据（级联清理后仍失败，请反馈）");
    EXPECT_EQ(map_folder_delete_error(ApiError::store("sql: busy")).text(), "存储层: sql: busy");
}

} // namespace
} // namespace orvan::api
