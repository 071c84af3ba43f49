// The planning stages of a sync, alone: which folders in which order, which
// UIDs in which slices, which bodies in which batches, and which items of an
// answer are the slice's messages.

#include "sync/folder_plan.hpp"
#include "sync/slice_fetch.hpp"
#include "sync/slice_plan.hpp"
#include "sync/tests/memory_store.hpp"

#include <gtest/gtest.h>

namespace orvan::sync {
namespace {

using protocol::FetchItem;
using protocol::ImapMailbox;
using protocol::SpecialUse;

TEST(SyncRangeTest, RangesByStoredStateAndServerCounters) {
    struct Case {
        std::uint32_t exists, uidnext, stored_validity, stored_last, server_validity;
        std::uint32_t start, top;
    };
    const Case cases[] = {
        {1000, 1001, 0, 0, 7, 501, 1000},     // first sync: the newest 500
        {299, 300, 0, 0, 7, 1, 299},          // fewer than 500
        {1000, 1001, 7, 1000, 7, 1001, 1000}, // nothing new: empty range
        {1000, 1001, 7, 990, 7, 991, 1000},   // incremental
        {1000, 1001, 6, 990, 7, 501, 1000},   // UIDVALIDITY changed
        {12, 0, 0, 0, 7, 1, 12},              // no UIDNEXT: top is EXISTS
        {12, 1, 0, 0, 7, 1, 12},
        {5, 10, 7, 4294967295u, 7, 4294967295u, 9},
    };
    for (const auto& c : cases) {
        auto r = sync_uid_range(c.exists, c.uidnext, c.stored_validity, c.stored_last,
                                c.server_validity, 500);
        EXPECT_EQ(r.start, c.start) << c.exists << "/" << c.uidnext << "/" << c.stored_last;
        EXPECT_EQ(r.top, c.top) << c.exists << "/" << c.uidnext << "/" << c.stored_last;
    }
}

TEST(SlicePlanTest, RangesCutWithoutAskingTheServer) {
    struct Case {
        UidRange range;
        std::uint32_t exists, slice;
        std::optional<std::vector<UidSpan>> pieces;
    };
    const Case cases[] = {
        // One slice, however few messages the folder holds.
        {{1, 500}, 3, 500, std::vector<UidSpan>{{1, 500}}},
        {{7, 7}, 1, 500, std::vector<UidSpan>{{7, 7}}},
        // No wider than the folder's count: cut by UID, the last piece short.
        {{1001, 2200}, 5000, 500, std::vector<UidSpan>{{1001, 1500}, {1501, 2000}, {2001, 2200}}},
        // Wider than the count: the server must list its UIDs.
        {{1, 1000}, 10, 500, std::nullopt},
        // A slice of 0 counts as 1.
        {{4, 5}, 2, 0, std::vector<UidSpan>{{4, 4}, {5, 5}}},
        // Up to the last UID there is, without running over.
        {{4294967294u, 4294967295u},
         2,
         1,
         std::vector<UidSpan>{{4294967294u, 4294967294u}, {4294967295u, 4294967295u}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cut_range(c.range, c.exists, c.slice), c.pieces)
            << c.range.start << ":" << c.range.top << " exists " << c.exists;
}

TEST(SlicePlanTest, ListedUidsAreSortedDedupedKeptInTheRangeAndCut) {
    auto pieces = cut_listed_uids({10, 100}, {90, 12, 5, 12, 40, 101, 11, 70}, 2);
    EXPECT_EQ(pieces, (std::vector<UidSpan>{{11, 12}, {40, 70}, {90, 90}}));
    EXPECT_TRUE(cut_listed_uids({10, 100}, {1, 200}, 2).empty());
}

FetchItem sized(std::uint32_t uid, std::optional<std::uint64_t> size) {
    FetchItem item;
    item.uid = uid;
    item.rfc822_size = size;
    return item;
}

TEST(SlicePlanTest, BodyBatchesStayWithinTheBudgetAndPassOverWhatIsNotNeeded) {
    const std::vector<FetchItem> items = {
        sized(1, 40),           sized(2, 50),  sized(3, 20), // 40 + 50 fit, 20 more does not
        sized(4, 10),           sized(5, 90),                // 5 is not needed and not counted
        sized(6, 10),           sized(7, 500),               // larger than the budget: alone
        sized(8, std::nullopt), sized(9, 100),               // no size counts as empty
        sized(10, 30),
    };
    const std::vector<bool> needed = {true, true, true, true, false, true, true, true, true, false};
    EXPECT_EQ(body_batches(items, needed, 100),
              (std::vector<UidSpan>{{1, 2}, {3, 6}, {7, 7}, {8, 9}}));
    EXPECT_TRUE(body_batches(items, std::vector<bool>(items.size(), false), 100).empty());
}

TEST(SlicePlanTest, TextCapSharesTheBudgetOverTheSlice) {
    EXPECT_EQ(text_cap(32 * 1024 * 1024, 500), 67108u);
    EXPECT_EQ(text_cap(100, 0), 100u);
    EXPECT_EQ(text_cap(10, 500), 1u);
}

FetchItem answered(std::uint32_t uid, std::string body, std::uint64_t size) {
    FetchItem item;
    item.uid = uid;
    item.internal_date = "01-Jan-2024 00:00:00 +0000";
    item.header = to_bytes("Subject: x\r\n\r\n");
    item.body = to_bytes(body);
    item.rfc822_size = item.header->size() + size;
    return item;
}

TEST(SliceAnswerTest, KeepsTheSlicesMessagesInUidOrderWithTheirWholeBodies) {
    std::vector<FetchItem> items;
    items.push_back(answered(12, "twelve", 6));
    items.push_back(answered(10, std::string(100, 'c'), 5000)); // the body came cut
    FetchItem flags_only;                                       // a change reported unasked
    flags_only.uid = 11;
    flags_only.flags = {"\\Seen"};
    items.push_back(flags_only);
    items.push_back(answered(30, "outside", 7)); // not a UID of the slice
    FetchItem no_uid = answered(0, "no uid", 6);
    no_uid.uid.reset();
    items.push_back(no_uid);
    FetchItem no_envelope = answered(11, "eleven", 6); // still a message
    items.push_back(no_envelope);

    SliceAnswer answer = sort_slice_answer(std::move(items), {10, 20}, 100);
    ASSERT_EQ(answer.items.size(), 3u);
    EXPECT_EQ(answer.items[0].uid, 10u);
    EXPECT_EQ(answer.items[1].uid, 11u);
    EXPECT_EQ(answer.items[2].uid, 12u);
    EXPECT_EQ(answer.needed, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(answer.texts[0]);
    EXPECT_EQ(answer.texts[1], to_bytes("eleven"));
    EXPECT_EQ(answer.texts[2], to_bytes("twelve"));
    for (const FetchItem& item : answer.items)
        EXPECT_FALSE(item.body);
    EXPECT_FALSE(answer.all_whole());
}

ImapMailbox mailbox(std::string name, std::optional<SpecialUse> use = std::nullopt,
                    std::vector<std::string> attributes = {}) {
    return ImapMailbox{std::move(name), std::move(attributes), use};
}

TEST(FolderPlanTest, InboxFirstThenPlainFoldersThenRolesEachInTheServersOrder) {
    FolderPlan plan = plan_folders({
        mailbox("Sent", SpecialUse::Sent),
        mailbox("Lists"),
        mailbox("Parent", std::nullopt, {"\\HasChildren", "\\NoSelect"}),
        mailbox("Parent/Child"),
        mailbox("Trash", SpecialUse::Trash),
        mailbox("inbox"),
        mailbox("Gone", std::nullopt, {"\\NonExistent"}),
        mailbox("Archive", SpecialUse::Archive),
    });
    EXPECT_EQ(plan.listed_names,
              (std::vector<std::string>{"Sent", "Lists", "Parent", "Parent/Child", "Trash", "inbox",
                                        "Gone", "Archive"}));
    std::vector<std::string> turns;
    for (std::size_t i : plan.order)
        turns.push_back(plan.folders[i].name);
    EXPECT_EQ(turns, (std::vector<std::string>{"inbox", "Lists", "Parent/Child", "Sent", "Trash",
                                               "Archive"}));
}

// The role of each folder as the server lists it, from the LIST line on.
TEST(FolderPlanTest, RolesOfListedFolders) {
    struct Case {
        const char* line;
        std::optional<store::SpecialUse> role;
    };
    using store::SpecialUse;
    const Case cases[] = {
        // INBOX is the inbox in any letter case, however it is listed.
        {R"(* LIST (\HasNoChildren) "/" INBOX)", SpecialUse::Inbox},
        {R"(* LIST () "/" inbox)", SpecialUse::Inbox},
        {R"(* LIST (\HasChildren) "." "Inbox")", SpecialUse::Inbox},
        {R"(* LIST (\Inbox) "/" INBOX)", SpecialUse::Inbox},
        // A server that marks INBOX with another role is overruled.
        {R"(* LIST (\HasNoChildren \Junk) "/" INBOX)", SpecialUse::Inbox},
        // The attribute still makes an inbox of a folder of another name.
        {R"(* LIST (\Inbox) "/" Posteingang)", SpecialUse::Inbox},
        {R"(* LIST (\HasNoChildren \Sent) "/" "Sent Items")", SpecialUse::Sent},
        {R"(* LIST (\Drafts) "/" Drafts)", SpecialUse::Drafts},
        {R"(* LIST (\trash) "/" Bin)", SpecialUse::Trash},
        {R"(* LIST (\Junk) "/" Spam)", SpecialUse::Junk},
        {R"(* LIST (\Archive) "/" Archive)", SpecialUse::Archive},
        // Folders below INBOX, or only named like it, are folders of their
        // own.
        {R"(* LIST (\HasNoChildren) "/" INBOX/child)", std::nullopt},
        {R"(* LIST () "." INBOX.Drafts)", std::nullopt},
        {R"(* LIST (\Sent) "." INBOX.Sent)", SpecialUse::Sent},
        {R"(* LIST () "/" INBOXES)", std::nullopt},
        {R"(* LIST () "/" "My Inbox")", std::nullopt},
        {R"(* LIST () "/" "INBOX ")", std::nullopt},
        {R"(* LIST (\HasNoChildren) "/" Lists)", std::nullopt},
    };
    for (const Case& c : cases) {
        auto listed = protocol::parse_list_response({to_bytes(std::string(c.line) + "\r\n")});
        ASSERT_EQ(listed.size(), 1u) << c.line;
        EXPECT_EQ(folder_role(listed[0]), c.role) << c.line;
        EXPECT_EQ(is_inbox(listed[0]), c.role == SpecialUse::Inbox) << c.line;
    }

    // Dovecot's list: its INBOX comes first and is stored at its turn, with
    // its role, like every folder of a role.
    auto memory = testing::open_memory_store();
    ASSERT_TRUE(memory.db);
    FolderPlan plan = plan_folders(protocol::parse_list_response({
        to_bytes("* LIST (\\HasNoChildren) \"/\" Lists\r\n"),
        to_bytes("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"),
        to_bytes("* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n"),
    }));
    ASSERT_TRUE(record_plain_folders(*memory.db, memory.account_id, plan));
    EXPECT_EQ(plan.folders[plan.order[0]].name, "INBOX");
    EXPECT_EQ(plan.known_at(0), nullptr);
    ASSERT_NE(plan.known_at(1), nullptr);
    EXPECT_EQ(plan.known_at(1)->stored->remote_name, "Lists");
}

TEST(FolderPlanTest, DisplayNamesByRoleElseDecoded) {
    EXPECT_EQ(folder_display_name(mailbox("Junk-ish"), store::SpecialUse::Junk), "垃圾邮件");
    EXPECT_EQ(folder_display_name(mailbox("INBOX"), store::SpecialUse::Inbox), "收件箱");
    EXPECT_EQ(folder_display_name(mailbox("&UXZO1mWHTvZZOQ-"), std::nullopt), "其他文件夹");
}

TEST(FolderPlanTest, PlainFoldersAreRecordedWithTheirStoredStateRolesAreNot) {
    auto memory = testing::open_memory_store();
    ASSERT_TRUE(memory.db);
    FolderPlan plan =
        plan_folders({mailbox("INBOX", SpecialUse::Inbox), mailbox("Lists"), mailbox("Work")});
    ASSERT_TRUE(record_plain_folders(*memory.db, memory.account_id, plan));
    ASSERT_EQ(plan.known.size(), 3u);
    EXPECT_FALSE(plan.known[0]);
    ASSERT_TRUE(plan.known[1] && plan.known[1]->stored);
    EXPECT_EQ(plan.known[1]->stored->remote_name, "Lists");
    EXPECT_EQ(plan.known[1]->stored->last_uid, 0);
    EXPECT_EQ(plan.known_at(0), nullptr); // the inbox's turn
    ASSERT_NE(plan.known_at(2), nullptr);
    EXPECT_EQ(plan.known_at(2)->id, plan.known[2]->id);
    EXPECT_EQ(plan.known_at(3), nullptr);
}

} // namespace
} // namespace orvan::sync
