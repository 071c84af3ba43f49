/*
 * Checks what a sync writes into folder rows: its stored position, the roles and order taken from
 * a folder listing, and the query for an account's other archive folders. Each test seeds rows by
 * raw inserts or SQL, calls one store function and compares the row read back or the ids returned.
 */
#include "raw_rows.hpp"
#include "store/folder_sync.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

class FolderSyncTest : public RawRowsTest {
protected:
    // A failed read or absent row is recorded as a test failure and gives a default FolderRow, so
    // an empty result is never dereferenced and the caller's own checks still run.
    FolderRow row(std::int64_t id) {
        auto r = get_folder(db(), id);
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : FolderRow{};
    }
};

TEST_F(FolderSyncTest, SyncStateMarksTheFolderSynchronised) {
    auto account = add_account();
    auto f = folder(account, "INBOX");
    auto changed = store_folder_sync_state(db(), f, 7, 120, 9000);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, 1);
    auto r = row(f);
    EXPECT_EQ(r.uidvalidity, 7);
    EXPECT_EQ(r.last_uid, 120);
    EXPECT_EQ(r.highest_modseq, 9000);
    EXPECT_TRUE(r.is_synced);

    // An id that no folder has is no error here: the update succeeds and reports 0 changed rows.
    changed = store_folder_sync_state(db(), f + 100, 1, 1, 1);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 0);
}

TEST_F(FolderSyncTest, UpsertFromListUpdatesRoleAndOrderOnly) {
    auto account = add_account("acct-1");
    auto other = add_account("acct-2");
    auto known = folder(account, "Archive", 3, /*is_protected=*/1);
    // The uidvalidity of 4 and the synced mark differ from the 0 and false of a newly added
    // folder, so a listing that reset the row would show below.
    ASSERT_TRUE(db().execute("UPDATE folder SET special_use = 'archive', display_name = 'Mine', "
                             "uidvalidity = 4, last_uid = 8, is_synced = 1 WHERE id = ?1",
                             known));

    // Listed without a role: the stored role and name stay, the order follows.
    auto id = upsert_folder_from_list(db(), account, "Archive", "Other name", std::nullopt, 9);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, known);
    auto r = row(known);
    EXPECT_EQ(r.special_use, SpecialUse::Archive);
    EXPECT_EQ(r.display_name, "Mine");
    EXPECT_EQ(r.sort_order, 9);
    EXPECT_EQ(r.uidvalidity, 4);
    EXPECT_TRUE(r.is_synced);
    EXPECT_TRUE(r.is_protected);

    // A listed role replaces the stored one, protected or not.
    id = upsert_folder_from_list(db(), account, "Archive", "x", SpecialUse::Junk, 1);
    ASSERT_TRUE(id);
    EXPECT_EQ(row(known).special_use, SpecialUse::Junk);

    // Names are compared exactly; another account's folder is not touched.
    for (auto [acct, name] :
         {std::pair{account, std::string("archive")}, std::pair{other, std::string("Archive")}}) {
        // Neither pair matches the known row, one by the case of its name and one by its account,
        // so each call must insert. Only then does the passed display name reach the row.
        auto added = upsert_folder_from_list(db(), acct, name, "Shown", SpecialUse::Archive, 2);
        ASSERT_TRUE(added) << added.error().text();
        EXPECT_NE(*added, known);
        auto n = row(*added);
        EXPECT_EQ(n.account_id, acct);
        EXPECT_EQ(n.remote_name, name);
        EXPECT_EQ(n.display_name, "Shown");
        EXPECT_EQ(n.special_use, SpecialUse::Archive);
        EXPECT_EQ(n.sort_order, 2);
        EXPECT_FALSE(n.is_protected);
        EXPECT_FALSE(n.parent_id);
        EXPECT_EQ(n.uidvalidity, 0);
        EXPECT_FALSE(n.is_synced);
    }
}

TEST_F(FolderSyncTest, OtherArchiveFolders) {
    auto account = add_account("acct-1");
    auto other = add_account("acct-2");
    auto a1 = folder(account, "A1");
    auto a2 = folder(account, "A2");
    auto a3 = folder(account, "A3");
    auto plain = folder(account, "Plain");
    auto foreign = folder(other, "A1");
    for (auto id : {a1, a2, a3, foreign})
        ASSERT_TRUE(db().execute("UPDATE folder SET special_use = 'archive' WHERE id = ?1", id));
    // A role text in other case is no archive role, so this folder must stay out of the list
    // although it is in the right account.
    ASSERT_TRUE(db().execute("UPDATE folder SET special_use = 'Archive' WHERE id = ?1", plain));

    // The folder passed in is left out of its own list, and the rest come in id order: a1, a3.
    auto ids = list_other_archive_folders(db(), account, a2);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{a1, a3}));
}

} // namespace
