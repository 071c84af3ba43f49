#include "raw_rows.hpp"
#include "store/folder_merge.hpp"
#include "store/folders.hpp"
#include "store/threading.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

class FolderMergeTest : public RawRowsTest {
protected:
    void SetUp() override {
        RawRowsTest::SetUp();
        account_ = add_account();
        keep_ = folder(account_, "Archive");
        remove_ = folder(account_, "Archives");
        thread_ = thread(account_);
    }
    std::int64_t msg(std::int64_t folder_id, std::int64_t uid, std::int64_t uidvalidity,
                     bool orphaned = false, std::int64_t thread_id = 0) {
        return message({.account = account_,
                        .folder = folder_id,
                        .thread = thread_id ? thread_id : thread_,
                        .uid = uid,
                        .uidvalidity = uidvalidity,
                        .orphaned = orphaned,
                        .flags = 0});
    }
    std::int64_t value(const std::string& sql, std::int64_t id) {
        return count(sql + std::to_string(id));
    }
    void marks(std::int64_t folder_id, std::int64_t uidvalidity, std::int64_t last_uid,
               std::int64_t modseq, int synced) {
        ASSERT_TRUE(db().execute("UPDATE folder SET uidvalidity = ?2, last_uid = ?3, "
                                 "highest_modseq = ?4, is_synced = ?5 WHERE id = ?1",
                                 folder_id, uidvalidity, last_uid, modseq, synced));
    }
    bool exists(std::int64_t folder_id) {
        return value("SELECT COUNT(*) FROM folder WHERE id = ", folder_id) == 1;
    }
    void expect_consistent() {
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check()"), 0);
    }

    std::int64_t account_ = 0, keep_ = 0, remove_ = 0, thread_ = 0;
};

TEST_F(FolderMergeTest, SameFolderIsANoOpEvenWhenProtected) {
    ASSERT_TRUE(db().execute("UPDATE folder SET is_protected = 1 WHERE id = ?1", keep_));
    msg(keep_, 1, 5);
    auto r = merge_folder_into(db(), keep_, keep_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(exists(keep_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 1);
}

TEST_F(FolderMergeTest, ProtectedOrMissingDuplicateIsRefusedBeforeAnyChange) {
    ASSERT_TRUE(db().execute("UPDATE folder SET is_protected = 1 WHERE id = ?1", remove_));
    auto m = msg(remove_, 10, 5);
    msg(keep_, 10, 5);
    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_config());
    EXPECT_EQ(r.error().detail(), "默认文件夹不可被合并删除（is_protected 保护）");
    EXPECT_EQ(value("SELECT orphaned FROM message WHERE id = ", m), 0);
    EXPECT_TRUE(exists(remove_));

    r = merge_folder_into(db(), keep_, 999);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sql());
}

TEST_F(FolderMergeTest, MarksAreCarriedOverOnlyToANeverSynchronisedKeep) {
    struct Case {
        const char* name;
        std::int64_t keep_uv, remove_uv;
        std::int64_t want_uv, want_last, want_modseq, want_synced;
    };
    const Case cases[] = {
        {"keep never synced", 0, 5, 5, 120, 77, 1},
        {"keep has marks", 3, 5, 3, 30, 33, 0},
        {"neither synced", 0, 0, 0, 30, 33, 0},
    };
    for (const Case& c : cases) {
        auto keep = folder(account_, std::string("k-") + c.name);
        auto remove = folder(account_, std::string("r-") + c.name);
        marks(keep, c.keep_uv, 30, 33, 0);
        marks(remove, c.remove_uv, 120, 77, 1);
        auto r = merge_folder_into(db(), keep, remove);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        auto row = get_folder(db(), keep);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->uidvalidity, c.want_uv) << c.name;
        EXPECT_EQ((*row)->last_uid, c.want_last) << c.name;
        EXPECT_EQ((*row)->highest_modseq, c.want_modseq) << c.name;
        EXPECT_EQ((*row)->is_synced, c.want_synced != 0) << c.name;
        EXPECT_FALSE(exists(remove)) << c.name;
    }
}

TEST_F(FolderMergeTest, MovesLiveMessagesAndDropsDuplicates) {
    auto dup = msg(remove_, 10, 5);
    auto moved = msg(remove_, 11, 5);
    auto kept = msg(keep_, 10, 5);
    auto old_orphan = msg(remove_, 3, 2, /*orphaned=*/true); // no twin in keep
    auto orphan_twin = msg(remove_, 4, 2, /*orphaned=*/true);
    msg(keep_, 4, 2, /*orphaned=*/true);
    // A live message of remove whose twin in keep is orphaned replaces it.
    auto stale = msg(keep_, 20, 5, /*orphaned=*/true);
    auto fresh = msg(remove_, 20, 5);
    ASSERT_TRUE(db().execute("UPDATE message SET updated_at = 1"));
    attachment(dup, 10);
    ASSERT_TRUE(db().execute("INSERT INTO sync_op(account_id, folder_id, message_id, op_type, "
                             "created_at) VALUES (?1, ?2, ?3, 'flags', 1)",
                             account_, remove_, dup));

    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 2); // moved and fresh
    EXPECT_FALSE(exists(remove_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id IN (" + std::to_string(dup) + "," +
                    std::to_string(orphan_twin) + "," + std::to_string(stale) + ")"),
              0);
    for (auto id : {moved, kept, old_orphan, fresh})
        EXPECT_EQ(value("SELECT folder_id FROM message WHERE id = ", id), keep_) << id;
    EXPECT_EQ(value("SELECT orphaned FROM message WHERE id = ", old_orphan), 1);
    EXPECT_EQ(value("SELECT orphaned FROM message WHERE id = ", fresh), 0);
    EXPECT_GT(value("SELECT updated_at FROM message WHERE id = ", moved), 1);
    EXPECT_EQ(value("SELECT updated_at FROM message WHERE id = ", kept), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachment"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_op"), 0);
    expect_consistent();
}

TEST_F(FolderMergeTest, QueuedOperationsAndChildrenFollow) {
    for (const char* state : {"pending", "in_flight", "done", "failed", "conflict"})
        ASSERT_TRUE(db().execute("INSERT INTO sync_op(account_id, folder_id, op_type, state, "
                                 "created_at) VALUES (?1, ?2, 'move', ?3, 1)",
                                 account_, remove_, state));
    auto child = folder(account_, "Archives/2024", 0, 0, remove_);
    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_op WHERE folder_id = ", keep_), 5);
    EXPECT_EQ(value("SELECT parent_id FROM folder WHERE id = ", child), keep_);
    expect_consistent();
}

TEST_F(FolderMergeTest, KeepBelowRemoveTakesRemovesPlace) {
    auto top = folder(account_, "Top");
    auto remove = folder(account_, "Top/Old", 0, 0, top);
    auto middle = folder(account_, "Top/Old/Mid", 0, 0, remove);
    auto keep = folder(account_, "Top/Old/Mid/Keep", 0, 0, middle);
    auto r = merge_folder_into(db(), keep, remove);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(value("SELECT parent_id FROM folder WHERE id = ", keep), top);
    EXPECT_EQ(value("SELECT parent_id FROM folder WHERE id = ", middle), keep);
}

TEST_F(FolderMergeTest, ThreadCountersFollowTheMerge) {
    auto lonely = thread(account_);
    msg(remove_, 10, 5, false, lonely); // duplicate: its thread ends up empty
    msg(keep_, 10, 5);
    msg(remove_, 11, 5);
    for (auto t : {thread_, lonely})
        ASSERT_TRUE(refresh_thread_counters(db(), t));
    ASSERT_EQ(value("SELECT message_count FROM thread WHERE id = ", lonely), 1);

    ASSERT_TRUE(merge_folder_into(db(), keep_, remove_));
    EXPECT_EQ(value("SELECT message_count FROM thread WHERE id = ", thread_), 2);
    EXPECT_EQ(value("SELECT unread_count FROM thread WHERE id = ", thread_), 2);
    EXPECT_EQ(value("SELECT COUNT(*) FROM thread WHERE id = ", lonely), 0);
}

TEST_F(FolderMergeTest, AFailedMergeChangesNothingAndCanBeRepeated) {
    msg(remove_, 10, 5);
    auto moved = msg(remove_, 11, 5);
    msg(keep_, 10, 5);
    msg(remove_, 1, 1, /*orphaned=*/true);
    ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON folder BEGIN SELECT "
                          "RAISE(ABORT, 'refused'); END"));
    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sql());
    EXPECT_FALSE(db().in_transaction());
    EXPECT_EQ(value("SELECT folder_id FROM message WHERE id = ", moved), remove_);
    EXPECT_EQ(value("SELECT COUNT(*) FROM message WHERE folder_id = ", remove_), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE orphaned = 1"), 1);

    ASSERT_TRUE(db().exec("DROP TRIGGER refuse"));
    r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 1);
    EXPECT_FALSE(exists(remove_));
    expect_consistent();
}

TEST_F(FolderMergeTest, DedupeKeepsTheFirstSynchronisedArchive) {
    auto other = add_account("acct-2");
    for (auto [id, synced] : {std::pair{4, 0}, std::pair{7, 1}, std::pair{9, 1}})
        ASSERT_TRUE(db().execute("INSERT INTO folder(id, account_id, remote_name, display_name, "
                                 "special_use, is_synced) VALUES (?1, ?2, ?3, ?3, 'archive', ?4)",
                                 std::int64_t{id}, account_, "A" + std::to_string(id),
                                 std::int64_t{synced}));
    ASSERT_TRUE(db().execute("INSERT INTO folder(id, account_id, remote_name, display_name, "
                             "special_use) VALUES (20, ?1, 'A', 'A', 'archive')",
                             other));
    auto merged = dedupe_archive_folders(db(), account_);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, 2);
    EXPECT_TRUE(exists(7));
    EXPECT_FALSE(exists(4));
    EXPECT_FALSE(exists(9));

    // At most one archive folder each: nothing more to merge.
    for (auto acct : {account_, other}) {
        merged = dedupe_archive_folders(db(), acct);
        ASSERT_TRUE(merged) << merged.error().text();
        EXPECT_EQ(*merged, 0);
    }
    EXPECT_TRUE(exists(20));
}

} // namespace
