// Moves, copies and flag changes that need no server: the refusals of bad
// input (nothing may change), the queued forms for folders the server does
// not know yet, and imports, which live only here.

#include "api/core.hpp"
#include "api/message_moves.hpp"
#include "api/open.hpp"
#include "store/accounts.hpp"
#include "store/eml_import.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/threading.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;

// Holds two accounts in a core of its own. Account 0 has INBOX (UIDVALIDITY 7) and an Archive that
// was never synced, and account 1 has an INBOX (UIDVALIDITY 9) that serves as the foreign target.
// The one message starts in account 0's INBOX with UID 345, so a test can tell a kept UID from a
// replaced one.
class MovesLocal : public ::testing::Test {
protected:
    void SetUp() override {
        auto templ = (fs::temp_directory_path() / "orvan-moves-local-XXXXXX").string();
        // mkdtemp writes the unique name over the X characters, so it needs the string's own
        // writable buffer.
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
        // This handle stays in use until SetUp returns, so the inserts below go through it and not
        // through scalar() or text(), which call lock_db themselves.
        auto db = sync::lock_db(*core_->db());
        ASSERT_TRUE(db);
        for (int i = 0; i < 2; ++i) {
            store::NewAccount account;
            account.uuid = "acct-" + std::to_string(i);
            account.email = "user" + std::to_string(i) + "@example.com";
            account.cred_ref = account.uuid;
            auto id = store::insert_account(**db, account);
            ASSERT_TRUE(id) << id.error().text();
            accounts_[i] = *id;
        }
        inbox_ = add_folder(**db, accounts_[0], "INBOX", 7);
        // UIDVALIDITY 0 makes add_folder skip its UPDATE. That leaves Archive as a folder the
        // server has not confirmed, which sends moves and copies into it down the queued path.
        archive_ = add_folder(**db, accounts_[0], "Archive", 0);
        other_ = add_folder(**db, accounts_[1], "INBOX", 9);
        store::NewMessage m;
        m.uuid = "m-12";
        m.account_id = accounts_[0];
        m.folder_id = inbox_;
        m.uid = 345;
        m.uidvalidity = 7;
        m.message_id = "<m12@example.com>";
        m.subject = "hello";
        m.from_text = "alice@example.com";
        m.body_text = "body";
        m.flags = store::kFlagSeen;
        auto stored = store::upsert_message(**db, m);
        ASSERT_TRUE(stored) << stored.error().text();
        message_ = stored->id;
    }
    // The core was opened on dir_, so it is released before the directory goes. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Passes the name for both text arguments of insert_folder. A positive uidvalidity also marks
    // the folder as synced. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    static std::int64_t add_folder(store::Database& db, std::int64_t account,
                                   const std::string& name, std::int64_t uidvalidity) {
        auto id = store::insert_folder(db, account, name, name, std::nullopt);
        EXPECT_TRUE(id) << id.error().text();
        if (uidvalidity > 0) {
            EXPECT_TRUE(
                db.execute("UPDATE folder SET uidvalidity = ?2, is_synced = 1 WHERE id = ?1", *id,
                           uidvalidity));
        }
        return id.value_or(0);
    }
    // Blocks the test thread until the coroutine has finished on the core's runtime, so the checks
    // after it see the final state.
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    // The -1 only gives the caller something to compare, since the EXPECT has already failed the
    // test. This matters where a check asks just for a value below 0, which -1 would meet.
    std::int64_t scalar(const std::string& sql) {
        auto db = sync::lock_db(*core_->db());
        auto value = (*db)->query_int(sql);
        EXPECT_TRUE(value) << sql;
        return value.value_or(-1);
    }
    // The result has two layers, the query's success and the presence of a row. Either one missing
    // fails the test and gives an empty string.
    std::string text(const std::string& sql) {
        auto db = sync::lock_db(*core_->db());
        auto value = (*db)->query_optional(sql, [](store::Statement& s) { return s.text(0); });
        EXPECT_TRUE(value && *value) << sql;
        return value && *value ? **value : std::string();
    }
    // Everything a refused command must leave as it was.
    std::string snapshot() {
        // Gives id:folder:uid:flags:orphaned for the messages, then a bar and the number of queued
        // operations. A move would show in the second field and a stray queue entry after the bar.
        // With one message in the fixture, group_concat needs no fixed order.
        return text("SELECT group_concat(id || ':' || folder_id || ':' || uid || ':' || flags || "
                    "':' || orphaned, ',') FROM message") +
               "|" + std::to_string(scalar("SELECT count(*) FROM sync_op"));
    }

    fs::path dir_;
    std::shared_ptr<AppCore> core_;
    std::int64_t accounts_[2] = {0, 0};
    std::int64_t inbox_ = 0, archive_ = 0, other_ = 0, message_ = 0;
};

TEST_F(MovesLocal, BadInputIsRefusedAndChangesNothing) {
    const std::string before = snapshot();
    // The call is stored as a function so that its coroutine is created only when the loop reaches
    // the case.
    struct Case {
        std::string name;
        std::function<asio::awaitable<ApiResult<void>>()> call;
        std::string text;
    };
    // The texts are compared whole, prefix included, so they also pin the kind of error. An
    // unknown message gives a different prefix for a move than for a flag change. In the flag
    // cases 64 | 1 is 65: one bit outside 0–63 refuses the whole value, even though bit 1 alone is
    // valid.
    const std::vector<Case> cases{
        {"unknown message", [&] { return move_message(core_, 999, archive_); },
         "目标不存在: message 999"},
        {"unknown target", [&] { return copy_message(core_, message_, 999); },
         "目标不存在: folder 999"},
        {"target of another account", [&] { return move_message(core_, message_, other_); },
         "配置缺失或非法: 目标文件夹跨账号"},
        {"copy to another account", [&] { return copy_message(core_, message_, other_); },
         "配置缺失或非法: 目标文件夹跨账号"},
        {"the message's own folder", [&] { return move_message(core_, message_, inbox_); },
         std::string("配置缺失或非法: ") + kSameFolderText},
        {"flags of an unknown message", [&] { return set_message_flags(core_, 999, 1); },
         "存储层: not found: message 999"},
        {"an unknown flag bit", [&] { return set_message_flags(core_, message_, 64 | 1); },
         "配置缺失或非法: 未知的邮件标志位: 65（仅支持 0–63）"},
        {"a negative flag value", [&] { return set_message_flags(core_, message_, -1); },
         "配置缺失或非法: 未知的邮件标志位: -1（仅支持 0–63）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = c.call;
        auto result = run(call());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        // The snapshot was taken once before the loop, so a change made by one case is not hidden
        // from the cases after it.
        EXPECT_EQ(snapshot(), before);
    }
}

// Into a folder the server does not know yet: the row moves at once without a
// made-up UID, and the move is queued with the payload the replay reads.
TEST_F(MovesLocal, QueuedMoveKeepsNoUidOfTheSource) {
    ASSERT_TRUE(run(move_message(core_, message_, archive_)));
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + std::to_string(message_)),
              archive_);
    // The placeholder is the negated row id, so row 1 would get -1. It cannot equal a server UID,
    // because IMAP UIDs are positive.
    EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + std::to_string(message_)), -message_);
    EXPECT_EQ(scalar("SELECT uidvalidity FROM message WHERE id = " + std::to_string(message_)), 7);
    // The row has given up UID 345 by now, so the payload must carry it along with the source
    // folder's name. The operation itself is filed under the target folder.
    EXPECT_EQ(text("SELECT op_type || ' ' || folder_id || ' ' || message_id || ' ' || payload_json "
                   "FROM sync_op"),
              "move " + std::to_string(archive_) + " " + std::to_string(message_) +
                  R"( {"message_id":)" + std::to_string(message_) +
                  R"(,"op":"move_message","source_remote":"INBOX","target_folder_id":)" +
                  std::to_string(archive_) + R"(,"target_remote":"Archive","uid":345})");
    // Moving or copying it on before the server placed it is refused.
    auto again = run(copy_message(core_, message_, inbox_));
    ASSERT_FALSE(again);
    // INBOX is a synced folder, so the refusal comes from the message's unplaced state and not
    // from the target.
    EXPECT_EQ(again.error().text(), std::string("配置缺失或非法: ") + kUnplacedText);
}

// A queued copy stands in the target without a UID; the target's next sync,
// storing the server's copy, gives the row that copy's UID instead of a
// second row.
TEST_F(MovesLocal, QueuedCopyIsPlacedByTheNextSync) {
    ASSERT_TRUE(run(copy_message(core_, message_, archive_)));
    // Archive was empty before, so its only row is the copy.
    const std::int64_t copy =
        scalar("SELECT id FROM message WHERE folder_id = " + std::to_string(archive_));
    EXPECT_LT(scalar("SELECT uid FROM message WHERE id = " + std::to_string(copy)), 0);
    // The queued append names the source message, not the new row, and the source keeps its UID
    // 345.
    EXPECT_EQ(text("SELECT op_type || ' ' || message_id FROM sync_op"),
              "append " + std::to_string(message_));
    EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + std::to_string(message_)), 345);

    // Plays the part of the sync by storing the server's copy directly. It has a new uuid but the
    // same account, folder and Message-ID as the waiting row.
    auto db = sync::lock_db(*core_->db());
    store::NewMessage fetched;
    fetched.uuid = "fetched";
    fetched.account_id = accounts_[0];
    fetched.folder_id = archive_;
    fetched.uid = 12;
    fetched.uidvalidity = 30;
    fetched.message_id = "<m12@example.com>";
    fetched.subject = "hello";
    auto stored = store::upsert_message(**db, fetched);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_FALSE(stored->is_inserted());
    EXPECT_EQ(stored->id, copy);
    auto row = store::get_message_record(**db, copy);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->uid, 12);
    EXPECT_EQ((*row)->uidvalidity, 30);
    // The fetched message set no flags, so Seen here was kept from the local copy while the UID
    // and UIDVALIDITY were taken over.
    EXPECT_EQ((*row)->flags, store::kFlagSeen);
}

// An import has no server copy: it moves and copies here only.
TEST_F(MovesLocal, ImportsMoveAndCopyLocally) {
    std::int64_t imported = 0;
    {
        // The inner scope gives the database handle back before the move and copy below, which
        // work on the same database.
        auto db = sync::lock_db(*core_->db());
        auto id = store::import_eml_message(
            **db, accounts_[0], inbox_,
            "From: a@example.com\r\nSubject: imported\r\nMessage-ID: <i@x>\r\n\r\nhi\r\n");
        ASSERT_TRUE(id) << id.error().text();
        imported = *id;
    }
    ASSERT_TRUE(run(move_message(core_, imported, archive_)));
    ASSERT_TRUE(run(copy_message(core_, imported, inbox_)));
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_op"), 0);
    // Counts the moved import and its copy. The fixture's own message has UIDVALIDITY 7 and stays
    // out.
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE uidvalidity = 0 AND uid < 0 AND "
                     "orphaned = 0"),
              2);
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + std::to_string(imported)),
              archive_);
}

} // namespace
} // namespace orvan::api
