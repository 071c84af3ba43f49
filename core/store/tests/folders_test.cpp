/*
 * Checks reading, ordering, adding, renaming and marking folders, and the unread counts per
 * folder. The folder tests insert rows by plain SQL, so that order and protection can be set
 * freely, then call the store and read the row back. The unread test uses the message fixture
 * instead, because its counts depend on stored messages and their flags. Several tests run a table
 * of cases in which each case gets a folder of its own, so no case sees the changes of another.
 */
#include "message_fixture.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "test_db.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

class FolderTest : public StoreTest {
protected:
    // The remote name is bound to both name columns, so a display name that still equals the
    // remote name was not changed by the call under test.
    std::int64_t folder(std::int64_t account, const std::string& remote, std::int64_t sort,
                        int is_protected = 0) {
        auto r = db().execute("INSERT INTO folder(account_id, remote_name, display_name, "
                              "sort_order, is_protected) VALUES (?1, ?2, ?2, ?3, ?4)",
                              account, remote, sort, is_protected);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }
    // Gives a default row after recording the failure, so later comparisons fail plainly instead
    // of dereferencing an empty optional.
    FolderRow row(std::int64_t id) {
        auto r = get_folder(db(), id);
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : FolderRow{};
    }
};

} // namespace

TEST_F(FolderTest, SpecialUseTextsAreComparedExactly) {
    auto account = add_account();
    struct Case {
        std::optional<const char*> stored;
        std::optional<SpecialUse> want;
    };
    // Any text other than the exact lower-case role reads as no role, and the read itself still
    // succeeds: "Inbox" gives nullopt, not an error.
    const Case cases[] = {
        {"inbox", SpecialUse::Inbox},     {"Inbox", std::nullopt},    {"INBOX", std::nullopt},
        {"archive", SpecialUse::Archive}, {"junk", SpecialUse::Junk}, {"spam", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        auto id = folder(account, "f" + std::to_string(n), n);
        ASSERT_TRUE(db().execute("UPDATE folder SET special_use = ?2 WHERE id = ?1", id, c.stored));
        EXPECT_EQ(row(id).special_use, c.want) << c.stored.value_or("NULL");
    }
}

TEST_F(FolderTest, ReadsAndListsInSortOrderThenId) {
    auto account = add_account();
    auto other = add_account("other");
    // Made out of order on purpose: B comes before A by id but after it by sort order, and B and C
    // share order 2, so only the id decides between them. X has order 0 and would lead the list if
    // another account's folders got in.
    auto b = folder(account, "B", 2);
    auto a = folder(account, "A", 1);
    auto c = folder(account, "C", 2);
    folder(other, "X", 0);
    auto list = list_folders_for_account(db(), account).value();
    std::vector<std::int64_t> ids;
    for (auto& f : list)
        ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b, c}));
    const FolderRow& first = list.front();
    EXPECT_EQ(first.display_name, "A");
    // The insert names neither sync_state nor is_synced, so these are the values of an untouched
    // row.
    EXPECT_EQ(first.sync_state, "{}");
    EXPECT_FALSE(first.is_synced);
    EXPECT_EQ(first.parent_id, std::nullopt);
    EXPECT_EQ(get_folder(db(), 9999).value(), std::nullopt);
    EXPECT_TRUE(list_folders_for_account(db(), 9999).value().empty());

    // SQLite keeps text that is no number as text even in an integer column. One such row must
    // fail the whole list with an SQL error, not be skipped or read as 0.
    ASSERT_TRUE(db().execute("UPDATE folder SET sort_order = 'x' WHERE id = ?1", c));
    auto broken = list_folders_for_account(db(), account);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is_sql());
}

TEST_F(FolderTest, InsertGoesToTheEndOfItsAccountAndChecksTheParent) {
    auto account = add_account();
    auto other = add_account("other");
    // With order 50 in another account, this folder would push the first new one to 51 if the end
    // were not worked out per account.
    auto foreign_parent = folder(other, "Elsewhere", 50);

    auto first = insert_folder(db(), account, "Work", "工作", std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(row(*first).sort_order, 1);
    EXPECT_FALSE(row(*first).is_protected);
    // Moving the only folder to 7 tells the highest order plus one, which is 8, from the number of
    // folders plus one, which would be 2.
    ASSERT_TRUE(db().execute("UPDATE folder SET sort_order = 7 WHERE id = ?1", *first));

    auto child = insert_folder(db(), account, "Work/2026", "2026", *first);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(row(*child).sort_order, 8);
    EXPECT_EQ(row(*child).parent_id, *first);
    EXPECT_EQ(row(*child).special_use, std::nullopt);

    // A parent of another account and one that does not exist are refused with the same text.
    for (std::int64_t parent : {foreign_parent, std::int64_t{9999}}) {
        auto refused = insert_folder(db(), account, "Orphan", "Orphan", parent);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "config: parent 文件夹不存在或跨账号");
    }
    // The refusal must come without a row left behind.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folder WHERE remote_name = 'Orphan'"), 0);

    // A remote name is unique within its account; a different display name does not help, and the
    // database's own error is passed on.
    auto dup = insert_folder(db(), account, "Work", "again", std::nullopt);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(),
              "sql: UNIQUE constraint failed: folder.account_id, folder.remote_name");
}

TEST_F(FolderTest, RenameKeepsTheRemoteNameOfProtectedFolders) {
    auto account = add_account();
    struct Case {
        const char* what;
        int is_protected;
        std::optional<std::string> new_remote;
        std::string want_error; // empty: succeeds
        std::string want_remote;
        std::string want_display;
    };
    // The running number makes the names P1, P2, P3 and U4. Protection bars only a change of the
    // remote name: passing none, or the one already stored, still lets the display name change.
    const Case cases[] = {
        {"protected, display only", 1, std::nullopt, "", "P1", "新名"},
        {"protected, same remote", 1, "P2", "", "P2", "新名"},
        {"protected, other remote", 1, "Other", "config: 默认文件夹不可改远端名", "P3", "P3"},
        {"user folder, other remote", 0, "Moved", "", "Moved", "新名"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        auto id =
            folder(account, (c.is_protected ? "P" : "U") + std::to_string(n), n, c.is_protected);
        auto r = update_folder_names(db(), id, "新名", c.new_remote);
        if (c.want_error.empty())
            EXPECT_TRUE(r) << r.error().text();
        else
            EXPECT_EQ(r ? std::string() : r.error().text(), c.want_error);
        // Checked after the refused case too: P3 keeps its old display name as well, so a refused
        // rename changes neither name.
        EXPECT_EQ(row(id).remote_name, c.want_remote);
        EXPECT_EQ(row(id).display_name, c.want_display);
    }
    // Unlike the role and synced updates, which report 0 rows, a rename of an absent folder is an
    // error.
    auto missing = update_folder_names(db(), 9999, "x", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not found: folder 9999");
}

TEST_F(FolderTest, RoleChangesTrimTheNameAndCanClearTheRole) {
    auto account = add_account();
    struct Case {
        std::optional<SpecialUse> role;
        std::optional<std::string> display;
        std::optional<std::string> want_role_text;
        std::string want_display;
    };
    // Trimming covers the ideographic space U+3000 as well as ASCII blanks. A name that is blank
    // after trimming counts as none given, so the second folder keeps "F2".
    const Case cases[] = {
        {SpecialUse::Archive, "  归档\u3000", "archive", "归档"},
        {SpecialUse::Sent, " \t ", "sent", "F2"},
        {SpecialUse::Trash, std::nullopt, "trash", "F3"},
        {std::nullopt, "Plain", std::nullopt, "Plain"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        auto id = folder(account, "F" + std::to_string(n), n);
        // Starting from a stored role gives the last case something to clear.
        ASSERT_TRUE(db().execute("UPDATE folder SET special_use = 'junk' WHERE id = ?1", id));
        EXPECT_EQ(set_folder_special_use(db(), id, c.role, c.display).value(), 1);
        // Read as raw text because row() gives no role both for NULL and for an unknown text; only
        // the column itself shows that clearing stores NULL.
        auto stored = db().query_optional(
            "SELECT special_use FROM folder WHERE id = ?1",
            [](Statement& s) { return s.opt_text(0); }, id);
        // The two checks rule out a failed query and a missing row; what remains may still be
        // empty, which stands for NULL.
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, c.want_role_text) << n;
        EXPECT_EQ(row(id).display_name, c.want_display) << n;
    }
    EXPECT_EQ(set_folder_special_use(db(), 9999, SpecialUse::Inbox, std::nullopt).value(), 0);
}

TEST_F(FolderTest, SyncedMarkIsSetOnly) {
    auto account = add_account();
    auto id = folder(account, "F", 1);
    EXPECT_EQ(set_folder_synced(db(), id).value(), 1);
    // Marking again still reports 1, since the count is of rows matched, not of values that
    // differ.
    EXPECT_EQ(set_folder_synced(db(), id).value(), 1);
    EXPECT_TRUE(row(id).is_synced);
    EXPECT_EQ(set_folder_synced(db(), 9999).value(), 0);
}

// The folder pane's badges: unread live messages of the account only, kept
// in step as flags change, and counted from the unread index alone, not from
// rows that carry whole bodies.
TEST_F(MessageStoreTest, UnreadCountsFollowFlagsAndComeFromTheIndexAlone) {
    const auto archive = add_folder(account_, "Archive");
    const auto other_account = add_account("acct-2");
    const auto elsewhere = add_folder(other_account, "INBOX");
    insert(message());
    const auto seen_later = insert(message());
    auto read = message();
    read.flags = kFlagSeen | kFlagFlagged;
    insert(read);
    auto flagged = message();
    flagged.folder_id = archive;
    // Flagged without seen is still unread, so this message counts for the archive.
    flagged.flags = kFlagFlagged;
    const auto unread_again = insert(flagged);
    auto gone = message();
    gone.folder_id = archive;
    gone.uidvalidity = 7;
    insert(gone);
    // Takes the message stored under uidvalidity 7 out of the live ones; the flagged message in
    // the same folder stays counted.
    ASSERT_TRUE(orphan_messages_of_uidvalidity(db(), archive, 7));
    auto foreign = message();
    foreign.account_id = other_account;
    foreign.folder_id = elsewhere;
    insert(foreign);

    using Lines = std::vector<FolderUnread>;
    EXPECT_EQ(count_unread_by_folder(db(), account_).value(), (Lines{{inbox_, 2}, {archive, 1}}));
    ASSERT_TRUE(update_message_flags(db(), seen_later, kFlagSeen));
    ASSERT_TRUE(update_message_flags(db(), unread_again, kFlagSeen));
    // The archive's last unread message was just read, and its line disappears rather than showing
    // 0.
    EXPECT_EQ(count_unread_by_folder(db(), account_).value(), (Lines{{inbox_, 1}}));
    // The given flags replace the stored ones: answered alone drops seen, so the message is unread
    // again.
    ASSERT_TRUE(update_message_flags(db(), unread_again, kFlagAnswered));
    EXPECT_EQ(count_unread_by_folder(db(), account_).value(), (Lines{{inbox_, 1}, {archive, 1}}));
    EXPECT_EQ(count_unread_by_folder(db(), 999).value(), Lines{});

    // A covering index answers the query without visiting the message rows. No temporary B-tree
    // means that the index order already serves the grouping, with no separate sort.
    const std::string steps = query_plan(db(), kUnreadByFolderQuery, account_);
    EXPECT_NE(steps.find("USING COVERING INDEX idx_message_unread"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
}

TEST_F(FolderTest, SubFolderNamesFollowARenamedPrefixByBytes) {
    auto account = add_account("acct-1");
    auto other = add_account("acct-2");
    const std::int64_t a = folder(account, "Work", 1);
    const std::int64_t ab = folder(account, "Work/Plans", 2);
    const std::int64_t abc = folder(account, "Work/Plans/2024", 3);
    // Shares the letters of "Work" but not the slash, so a prefix match without the separator
    // would wrongly rename it.
    const std::int64_t lookalike = folder(account, "Workshop", 4);
    // The prefix is 7 bytes and 3 characters: a cut by characters would
    // take 4 characters too many.
    const std::int64_t wide = folder(account, "日本/旅行计划", 5);
    const std::int64_t elsewhere = folder(other, "Work/Plans", 1);

    // The last argument is the folder left out of the check, so a folder may keep its own name.
    // With ab left out the name is free, although the other account has a folder called the same.
    EXPECT_TRUE(folder_remote_name_taken(db(), account, "Work/Plans", a).value());
    EXPECT_FALSE(folder_remote_name_taken(db(), account, "Work/Plans", ab).value());
    EXPECT_FALSE(folder_remote_name_taken(db(), account, "Play", 0).value());

    // Only names below the prefix change: "Work/Plans/2024" loses its first 5 bytes and gains
    // "Jobs/". The folder "Work" itself does not match and keeps its name, so renaming it is a
    // separate step.
    ASSERT_TRUE(replace_remote_name_prefix(db(), account, "Work/", "Jobs/"));
    ASSERT_TRUE(replace_remote_name_prefix(db(), account, "日本/", "Japan/"));
    EXPECT_EQ(row(a).remote_name, "Work");
    EXPECT_EQ(row(ab).remote_name, "Jobs/Plans");
    EXPECT_EQ(row(abc).remote_name, "Jobs/Plans/2024");
    EXPECT_EQ(row(lookalike).remote_name, "Workshop");
    EXPECT_EQ(row(wide).remote_name, "Japan/旅行计划");
    EXPECT_EQ(row(elsewhere).remote_name, "Work/Plans");
}
