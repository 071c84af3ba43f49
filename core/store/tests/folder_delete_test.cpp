/*
 * Checks the deletion of mail folders step by step: collecting a folder with everything below it,
 * deleting the rows in one transaction, and removing blob files that no row names any more. The
 * collected ids are what the cascade takes, and the cascade returns blob references that lost
 * their last user. Before a file goes, the database is asked again, because a new message may have
 * stored the same content in the meantime. FolderDeleteTest supplies an account, and CascadeTest
 * builds on it a small store in which deleted and kept rows share threads, labels and blobs.
 */
#include "raw_rows.hpp"
#include "store/folder_delete.hpp"
#include "store/folders.hpp"
#include "store/threading.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

// Gives each test one account to hang its folders on. account_ is 0 until SetUp has run, so a
// derived fixture has to call this SetUp before it adds rows of its own.
class FolderDeleteTest : public RawRowsTest {
protected:
    void SetUp() override {
        RawRowsTest::SetUp();
        account_ = add_account();
    }
    std::int64_t account_ = 0;
};

// The two refusals differ in kind, so a caller can tell them apart without reading the text: a
// protected folder is a config error, an unknown id is not found and carries that id in its
// detail.
TEST_F(FolderDeleteTest, CollectRefusesMissingAndProtectedFolders) {
    auto inbox = folder(account_, "INBOX", 0, /*is_protected=*/1);
    auto r = collect_folder_subtree(db(), inbox);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_config());
    EXPECT_EQ(r.error().detail(), "默认文件夹（收件箱/草稿/已发送/已删除/垃圾）不可删除");

    r = collect_folder_subtree(db(), 4242);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_EQ(r.error().detail(), "folder 4242");
}

TEST_F(FolderDeleteTest, CollectFindsChildrenByParentAndByName) {
    auto work = folder(account_, "Work");
    auto a = folder(account_, "Work/A");
    auto ab = folder(account_, "Work/A/B");
    // Linked to Work by parent only, as its server name does not start with "Work/". It therefore
    // belongs in folder_ids but not in remote_names.
    auto notes = insert_folder(db(), account_, "Notes", "Notes", work);
    ASSERT_TRUE(notes) << notes.error().text();
    // Near misses that must stay out: "Workshop/A" shares the letters but not the separator,
    // "WORK/A" differs in case, and the last "Work/A" belongs to another account.
    folder(account_, "Workshop/A");
    folder(account_, "WORK/A");
    auto other = add_account("acct-2");
    folder(other, "Work/A");

    auto r = collect_folder_subtree(db(), work);
    ASSERT_TRUE(r) << r.error().text();
    // The folder itself comes first, then what is linked by parent, then what only the name finds.
    // Notes was inserted after both Work/A and Work/A/B, yet it stands before them.
    EXPECT_EQ(r->folder_ids, (std::vector<std::int64_t>{work, *notes, a, ab}));
    EXPECT_EQ(r->remote_names, (std::vector<std::string>{"Work", "Work/A", "Work/A/B"}));
    EXPECT_EQ(r->account_id, account_);
}

TEST_F(FolderDeleteTest, ChildCreatedUnderTheFolderIsDeletedOnTheServerToo) {
    // Created through the program under Work, so linked by parent and named
    // below Work on the server: the server keeps it when Work is deleted.
    auto work = folder(account_, "Work");
    auto plans = insert_folder(db(), account_, "Work/Plans", "Plans", work);
    ASSERT_TRUE(plans) << plans.error().text();
    auto deep = insert_folder(db(), account_, "Work/Plans/2027", "2027", *plans);
    ASSERT_TRUE(deep) << deep.error().text();
    auto a = folder(account_, "Work/A");

    auto r = collect_folder_subtree(db(), work);
    ASSERT_TRUE(r) << r.error().text();
    // Plans and 2027 are found both by parent and by name, but each may appear only once. Work/A
    // has no parent link and follows as a match by name.
    EXPECT_EQ(r->folder_ids, (std::vector<std::int64_t>{work, *plans, *deep, a}));
    EXPECT_EQ(r->remote_names,
              (std::vector<std::string>{"Work", "Work/Plans", "Work/Plans/2027", "Work/A"}));
}

TEST_F(FolderDeleteTest, CollectMatchesNamesLiterally) {
    struct Case {
        const char* parent;
        const char* lookalike; // must not be collected
        const char* child;     // must be collected
    };
    const Case cases[] = {
        {"a_b", "axb/c", "a_b/c"},
        {"50%", "500/x", "50%/x"},
        {"back\\slash", "backXslash/x", "back\\slash/x"},
        {"st*r", "stXr/x", "st*r/x"},
        {"名字", "名/x", "名字/子"},
    };
    for (const Case& c : cases) {
        auto parent = folder(account_, c.parent);
        auto lookalike = folder(account_, c.lookalike);
        auto child = folder(account_, c.child);
        auto r = collect_folder_subtree(db(), parent);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->folder_ids, (std::vector<std::int64_t>{parent, child})) << c.parent;
        (void)lookalike;
    }
}

TEST_F(FolderDeleteTest, BlobUseLooksAtEveryReferringColumnAndBothSpellings) {
    auto f = folder(account_, "F");
    auto t = thread(account_);
    // One reference is stored bare and the other with "blobs/" in front, so that the lookups below
    // have to bridge the difference in both directions.
    auto m = message({.account = account_,
                      .folder = f,
                      .thread = t,
                      .uid = 1,
                      .raw_ref = "1/aa/bb/raw.zst",
                      .html_ref = "blobs/1/aa/bb/html.zst"});
    attachment(m, 1, "1/aa/bb/att.zst");
    ASSERT_TRUE(db().execute("INSERT INTO outbox(account_id, mime_ref) VALUES (?1, ?2)", account_,
                             "1/aa/bb/out.zst"));
    ASSERT_TRUE(db().execute("INSERT INTO draft(account_id, body_ref, updated_at, created_at) "
                             "VALUES (?1, ?2, 1, 1)",
                             account_, "1/aa/bb/draft.zst"));
    struct Case {
        const char* ref;
        bool used;
    };
    // raw.zst is stored bare and asked for both ways, while html.zst is stored with the prefix and
    // asked for without it. The attachment, outbox and draft references show that messages are not
    // the only users. An empty reference counts as unused.
    const Case cases[] = {
        {"1/aa/bb/raw.zst", true},      {"blobs/1/aa/bb/raw.zst", true},
        {"1/aa/bb/html.zst", true},     {"1/aa/bb/att.zst", true},
        {"1/aa/bb/out.zst", true},      {"1/aa/bb/draft.zst", true},
        {"1/aa/bb/unknown.zst", false}, {"", false},
    };
    for (const Case& c : cases) {
        auto r = blob_ref_in_use(db(), c.ref);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.used) << c.ref;
    }
}

// The indexes of blob references hold only rows that name one; the question
// whether a file is still named must still be answered from them, not by
// reading every message.
TEST_F(FolderDeleteTest, BlobUseIsAnsweredFromTheReferenceIndexes) {
    // The two parameters stand for the two spellings of one reference. SQLite can answer the OR
    // from indexes only if both sides have a usable one; otherwise it reads the whole table, which
    // the plan would show as a SCAN.
    const std::string steps = query_plan(
        db(), "SELECT 1 FROM message WHERE raw_ref IN (?1, ?2) OR body_html_ref IN (?1, ?2)", "a",
        "b");
    EXPECT_NE(steps.find("USING INDEX idx_message_raw_ref"), std::string::npos) << steps;
    EXPECT_NE(steps.find("USING INDEX idx_message_html_ref"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("SCAN message"), std::string::npos) << steps;
}

TEST_F(FolderDeleteTest, BlobFilesGoOnlyWhenNothingNamesThem) {
    // Parentheses give 32 bytes of value 7; braces would give a key of two bytes.
    Bytes key(32, 7);
    auto blobs = BlobStore::create(dir_.path() / "blobs", key);
    ASSERT_TRUE(blobs) << blobs.error().text();
    auto ref = blobs->write_blob(account_, as_bytes("same raw source"));
    ASSERT_TRUE(ref) << ref.error().text();

    auto f = folder(account_, "F");
    auto t = thread(account_);
    // The content was stored again by a message that arrived after the
    // cascade handed the reference back.
    auto m = message({.account = account_, .folder = f, .thread = t, .uid = 1, .raw_ref = *ref});
    // A blob still in use is no error: the call succeeds and its value, false, says that the file
    // was left in place.
    auto removed = delete_blob_if_unused(db(), *blobs, *ref);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(blobs->blob_exists(*ref));

    ASSERT_TRUE(db().execute("DELETE FROM message WHERE id = ?1", m));
    removed = delete_blob_if_unused(db(), *blobs, *ref);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(blobs->blob_exists(*ref));
}

// The work of a deletion follows what it deletes, not the size of the rest
// of the store: whether a blob is still named elsewhere was asked by reading
// the whole message table once per reference, minutes for a large folder.
TEST_F(FolderDeleteTest, CascadeWorkDoesNotGrowWithTheRestOfTheStore) {
    // Engine instructions (in hundreds) of deleting a folder of 50 messages.
    auto cost = [&](const std::string& name) -> std::int64_t {
        // The name is part of every reference, so the folders of the two runs share no blobs and
        // each run should get all of its own back.
        auto doomed = folder(account_, name);
        auto doomed_thread = thread(account_);
        for (int i = 0; i < 50; ++i)
            message({.account = account_,
                     .folder = doomed,
                     .thread = doomed_thread,
                     .uid = i + 1,
                     .raw_ref = name + "-raw-" + std::to_string(i),
                     .html_ref = name + "-html-" + std::to_string(i)});
        std::int64_t ticks = 0;
        // SQLite calls this once per 100 virtual machine instructions, which makes the measure
        // independent of the machine's speed. The comma expression returns 0 because any other
        // value would interrupt the running statement. It is installed after the inserts, so only
        // the deletion is counted.
        sqlite3_progress_handler(
            db().handle(), 100, [](void* n) { return ++*static_cast<std::int64_t*>(n), 0; },
            &ticks);
        auto refs = delete_folders_cascade(db(), {doomed});
        // Taken out before the lambda returns, since the handler holds a pointer to the local
        // ticks.
        sqlite3_progress_handler(db().handle(), 0, nullptr, nullptr);
        EXPECT_TRUE(refs) << refs.error().text();
        // 50 messages with a raw and an HTML reference each, none of them shared.
        EXPECT_EQ(refs ? refs->size() : 0u, 100u);
        return ticks;
    };
    auto alone = cost("A");

    auto other = add_account("acct-2");
    auto elsewhere = folder(other, "Elsewhere");
    auto other_thread = thread(other);
    ASSERT_TRUE(db().exec("BEGIN"));
    for (int i = 0; i < 2000; ++i)
        message({.account = other,
                 .folder = elsewhere,
                 .thread = other_thread,
                 .uid = i + 1,
                 .raw_ref = "kept-" + std::to_string(i)});
    // Must be committed before the next measurement, because the cascade begins a transaction of
    // its own.
    ASSERT_TRUE(db().exec("COMMIT"));
    auto beside_many = cost("B");
    // Reading the message table once per reference would add 100 * 2000 row visits. The factor of
    // 2 leaves room for the slightly longer searches in larger indexes.
    EXPECT_LT(beside_many, 2 * alone) << alone << " then " << beside_many;
}

TEST_F(FolderDeleteTest, EmptyListOpensNoTransaction) {
    ASSERT_TRUE(db().exec("BEGIN"));
    // A nested BEGIN would fail: the call must not even try one.
    auto r = delete_folders_cascade(db(), {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
    // Succeeds only if the outer transaction is still open, so the call has neither committed nor
    // rolled it back.
    ASSERT_TRUE(db().exec("COMMIT"));
}

// A store made for deleting Work and Work/Sub while Keep and Below remain. Nearly every row to be
// deleted has a counterpart that must survive, so a cascade that takes too much fails as surely as
// one that takes too little.
class CascadeTest : public FolderDeleteTest {
protected:
    void SetUp() override {
        FolderDeleteTest::SetUp();
        work_ = folder(account_, "Work");
        sub_ = folder(account_, "Work/Sub", 0, 0, work_);
        keep_ = folder(account_, "Keep");
        below_ = folder(account_, "Below", 0, 0, sub_); // not in the deleted list
        shared_thread_ = thread(account_);
        doomed_thread_ = thread(account_);
        empty_thread_ = thread(account_); // empty before the call

        // Raw source shared with a message that stays; HTML used twice by
        // deleted rows only; attachments one shared with the outbox.
        auto m1 = message({.account = account_,
                           .folder = work_,
                           .thread = shared_thread_,
                           .uid = 1,
                           .raw_ref = "raw-shared",
                           .html_ref = "html-once"});
        // Names the same HTML as m1. Both rows go, so the reference loses its last user and must
        // be handed back once, not twice.
        auto m2 = message({.account = account_,
                           .folder = sub_,
                           .thread = doomed_thread_,
                           .uid = 2,
                           .orphaned = true,
                           .raw_ref = "raw-only",
                           .html_ref = "html-once"});
        // The only message that stays. It keeps "raw-shared" and shared_thread_ alive, and its
        // flags of 0 and time of 5000 are what the thread must show afterwards.
        kept_ = message({.account = account_,
                         .folder = keep_,
                         .thread = shared_thread_,
                         .uid = 1,
                         .raw_ref = "raw-shared",
                         .flags = 0,
                         .received_at = 5000});
        // Sets the count of the shared thread to 2 beforehand, so that a later 1 proves the
        // cascade worked it out anew.
        for (auto t : {shared_thread_, doomed_thread_})
            EXPECT_TRUE(refresh_thread_counters(db(), t));
        EXPECT_EQ(
            count("SELECT message_count FROM thread WHERE id = " + std::to_string(shared_thread_)),
            2);
        attachment(m1, 10, "att-only");
        attachment(m2, 10, "att-outbox");
        // An attachment without a stored file: its empty reference must not turn up among the
        // blobs to remove.
        attachment(m2, 10, "");
        EXPECT_TRUE(db().execute("INSERT INTO outbox(account_id, mime_ref) VALUES (?1, "
                                 "'att-outbox')",
                                 account_));
        // Begins like "html-once" but is a different reference. Only a whole match may count as
        // use, or the HTML blob would be kept for no reason.
        EXPECT_TRUE(db().execute("INSERT INTO draft(account_id, body_ref, updated_at, "
                                 "created_at) VALUES (?1, 'html-once-draft', 1, 1)",
                                 account_));
        EXPECT_TRUE(db().execute("INSERT INTO label(account_id, name) VALUES (?1, 'L')", account_));
        auto label = db().last_insert_rowid();
        EXPECT_TRUE(db().execute("INSERT INTO message_label VALUES (?1, ?2)", m1, label));
        EXPECT_TRUE(db().execute("INSERT INTO message_label VALUES (?1, ?2)", kept_, label));
        // Queued operations: by folder, by message (under another folder), and one to keep.
        EXPECT_TRUE(db().execute("INSERT INTO sync_op(account_id, folder_id, op_type, "
                                 "created_at) VALUES (?1, ?2, 'flags', 1)",
                                 account_, sub_));
        // Lies under Keep but names m1, so a deletion of queued operations by folder alone would
        // leave it pointing at a message that is gone.
        EXPECT_TRUE(db().execute("INSERT INTO sync_op(account_id, folder_id, message_id, "
                                 "op_type, created_at) VALUES (?1, ?2, ?3, 'move', 1)",
                                 account_, keep_, m1));
        EXPECT_TRUE(db().execute("INSERT INTO sync_op(account_id, folder_id, message_id, "
                                 "op_type, created_at) VALUES (?1, ?2, ?3, 'flags', 1)",
                                 account_, keep_, kept_));
    }

    std::int64_t work_ = 0, sub_ = 0, keep_ = 0, below_ = 0, kept_ = 0;
    std::int64_t shared_thread_ = 0, doomed_thread_ = 0, empty_thread_ = 0;
};

TEST_F(CascadeTest, DeletesTheSubtreeAndReturnsOnlyUnsharedBlobs) {
    auto refs = delete_folders_cascade(db(), {work_, sub_});
    ASSERT_TRUE(refs) << refs.error().text();
    std::vector<std::string> got = *refs;
    // Raw sources come first, then HTML, then attachments. "raw-shared" is missing because the
    // message in Keep names it, "att-outbox" because the outbox does.
    EXPECT_EQ(got, (std::vector<std::string>{"raw-only", "html-once", "att-only"}));

    EXPECT_EQ(count("SELECT COUNT(*) FROM folder WHERE id IN (" + std::to_string(work_) + "," +
                    std::to_string(sub_) + ")"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_label"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_op"), 1);
    // Of the three queued operations, one went with its folder Sub and one with its message m1.
    EXPECT_EQ(count("SELECT message_id FROM sync_op"), kept_);
    // No thread without messages, including one that was empty before.
    EXPECT_EQ(count("SELECT COUNT(*) FROM thread"), 1);
    EXPECT_EQ(count("SELECT id FROM thread"), shared_thread_);
    // The surviving thread counts only what is left: the unread message of Keep.
    EXPECT_EQ(count("SELECT message_count FROM thread"), 1);
    EXPECT_EQ(count("SELECT unread_count FROM thread"), 1);
    EXPECT_EQ(count("SELECT first_at FROM thread"), 5000);
    // The root has to move to the remaining message, as m1 no longer exists.
    EXPECT_EQ(count("SELECT root_message_id FROM thread"), kept_);
    // A folder that hung below a deleted one is now top level.
    EXPECT_EQ(count("SELECT parent_id IS NULL FROM folder WHERE id = " + std::to_string(below_)),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check()"), 0);
}

TEST_F(CascadeTest, FailureAtTheLastFolderRollsEverythingBack) {
    auto before_messages = count("SELECT COUNT(*) FROM message");
    auto before_threads = count("SELECT COUNT(*) FROM thread");
    // Refuses only the deletion of Sub. RAISE(ABORT) undoes just the failing statement and leaves
    // the transaction open, so everything deleted before it comes back only if the cascade itself
    // rolls back.
    ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON folder WHEN old.id = " +
                          std::to_string(sub_) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto refs = delete_folders_cascade(db(), {work_, sub_});
    ASSERT_FALSE(refs);
    EXPECT_TRUE(refs.error().is_sql());
    EXPECT_FALSE(db().in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM message"), before_messages);
    EXPECT_EQ(count("SELECT COUNT(*) FROM thread"), before_threads);
    // Work, Sub, Keep and Below, as SetUp made them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM folder"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_op"), 3);
    // The cascade also cuts parent links to deleted folders, as it does for Below, so the link
    // from Sub to Work has to be intact after a rollback too.
    EXPECT_EQ(count("SELECT parent_id FROM folder WHERE id = " + std::to_string(sub_)), work_);
}

} // namespace
