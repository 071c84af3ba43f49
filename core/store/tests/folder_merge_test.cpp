/*
 * Exercises the merging of one mail folder into another and the handover of a locally seeded
 * default folder to the server's folder of the same role. Tests write raw rows, call the store
 * function, then read the tables back with SQL to see where messages, queued operations, rules,
 * child folders and thread counters ended up. A successful merge deletes the folder given as the
 * last argument, so table-driven tests that merge once per case build a new pair of folders for
 * each. The second fixture extends the first with the seeded defaults. Payloads are mostly
 * compared as parsed JSON, so key order and spacing in them do not matter there.
 */
#include "raw_rows.hpp"
#include "store/folder_merge.hpp"
#include "store/folders.hpp"
#include "store/rules.hpp"
#include "store/threading.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;
using nlohmann::json;

namespace {

// Each test starts with one account, one thread and two empty folders. The ids go to
// merge_folder_into as (keep_, remove_): the first survives and the second is deleted, so swapping
// them turns the meaning of a test around.
class FolderMergeTest : public RawRowsTest {
protected:
    void SetUp() override {
        RawRowsTest::SetUp();
        account_ = add_account();
        keep_ = folder(account_, "Archive");
        remove_ = folder(account_, "Archives");
        thread_ = thread(account_);
    }
    // A thread_id of 0 stands for the fixture's thread. Flags start at 0, and since the unread
    // count used below looks for (flags & 1) = 0, a live message made here counts as unread until
    // a test changes its flags.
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
    // The id is appended to the end of the text, so the statement has to finish with the
    // comparison, as in "WHERE id = ".
    std::int64_t value(const std::string& sql, std::int64_t id) {
        return count(sql + std::to_string(id));
    }
    // The folder id is bound as ?1 although it stands last in the SQL. A failing ASSERT in here
    // leaves only this helper; the calling test is marked as failed but runs on.
    void marks(std::int64_t folder_id, std::int64_t uidvalidity, std::int64_t last_uid,
               std::int64_t modseq, int synced) {
        ASSERT_TRUE(db().execute("UPDATE folder SET uidvalidity = ?2, last_uid = ?3, "
                                 "highest_modseq = ?4, is_synced = ?5 WHERE id = ?1",
                                 folder_id, uidvalidity, last_uid, modseq, synced));
    }
    bool exists(std::int64_t folder_id) {
        return value("SELECT COUNT(*) FROM folder WHERE id = ", folder_id) == 1;
    }
    // SQLite's foreign key check yields one row per dangling reference, so zero rows means that
    // nothing still points at a deleted folder or message.
    void expect_consistent() {
        EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check()"), 0);
    }
    // An empty folder_id or message_id is stored as NULL, and an account of 0 means the fixture's
    // account. The state is not written, which leaves it to the column's default; tests that need
    // another state update the row afterwards.
    std::int64_t op(std::optional<std::int64_t> folder_id, std::optional<std::int64_t> message_id,
                    const std::string& op_type, const std::string& payload,
                    std::int64_t account = 0) {
        auto r =
            db().execute("INSERT INTO sync_op(account_id, folder_id, message_id, op_type, "
                         "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1)",
                         account ? account : account_, folder_id, message_id, op_type, payload);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }
    std::string payload(std::int64_t op_id) {
        auto stmt = db().query("SELECT payload_json FROM sync_op WHERE id = ?1", op_id);
        EXPECT_TRUE(stmt && *stmt->step());
        return stmt->text(0).value_or("");
    }
    // The column name is spliced into the SQL because a bound parameter can stand for a value but
    // not for an identifier. A NULL comes back as nullopt, which lets a test tell "names no
    // message" from an id.
    std::optional<std::int64_t> op_column(const char* column, std::int64_t op_id) {
        auto stmt =
            db().query(std::string("SELECT ") + column + " FROM sync_op WHERE id = ?1", op_id);
        EXPECT_TRUE(stmt && *stmt->step());
        return stmt->opt_int64(0).value_or(std::nullopt);
    }

    std::int64_t account_ = 0, keep_ = 0, remove_ = 0, thread_ = 0;
};

// Protection forbids deleting a folder, but merging a folder with itself deletes nothing. Sameness
// therefore has to win over the protection check: the result is success with 0 messages moved, and
// the one message stays.
TEST_F(FolderMergeTest, SameFolderIsANoOpEvenWhenProtected) {
    ASSERT_TRUE(db().execute("UPDATE folder SET is_protected = 1 WHERE id = ?1", keep_));
    msg(keep_, 1, 5);
    auto r = merge_folder_into(db(), keep_, keep_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(exists(keep_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 1);
}

// Both folders hold UID 10 under validity 5, so a merge that started work before checking would
// have dropped or altered the row in remove_. The two refusals differ in kind: a protected folder
// is a configuration error, an unknown id an SQL error.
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

// UID and modseq marks mean something only together with the uidvalidity they were recorded under,
// so they move as a set or not at all. A uidvalidity of 0 in keep stands for never synchronised.
// With 0 against 5, keep takes 5, 120, 77 and the synced flag; with 3 against 5 it stays at 3, 30,
// 33.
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
        // Keep gets 30 and 33 even where its uidvalidity is 0, so that marks left alone can be
        // told from marks copied over. When neither side has a validity, 30 must survive although
        // remove holds 120.
        marks(keep, c.keep_uv, 30, 33, 0);
        marks(remove, c.remove_uv, 120, 77, 1);
        auto r = merge_folder_into(db(), keep, remove);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        auto row = get_folder(db(), keep);
        // Two things are checked here: that the query succeeded, and that it found a row.
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->uidvalidity, c.want_uv) << c.name;
        EXPECT_EQ((*row)->last_uid, c.want_last) << c.name;
        EXPECT_EQ((*row)->highest_modseq, c.want_modseq) << c.name;
        EXPECT_EQ((*row)->is_synced, c.want_synced != 0) << c.name;
        EXPECT_FALSE(exists(remove)) << c.name;
    }
}

// Rows are twins here when uid and uidvalidity agree. A live row beats an orphaned one whichever
// folder it lies in; when both are live or both orphaned, the row already in keep stays. An orphan
// without a twin moves along and remains orphaned.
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
    // Sets a known baseline: after the merge a value above 1 shows that the moved row was stamped
    // anew, while the row that already lay in keep must still read 1.
    ASSERT_TRUE(db().execute("UPDATE message SET updated_at = 1"));
    // The attachment belongs to the duplicate that is about to be dropped, and has to disappear
    // with it.
    attachment(dup, 10);
    ASSERT_TRUE(db().execute("INSERT INTO sync_op(account_id, folder_id, message_id, op_type, "
                             "created_at) VALUES (?1, ?2, ?3, 'flags', 1)",
                             account_, remove_, dup));

    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    // The orphan old_orphan changes folder as well but is left out of the result, which counts
    // live messages that moved.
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
    // The queued change of the dropped duplicate goes to its twin.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_op"), 1);
    EXPECT_EQ(count("SELECT message_id FROM sync_op"), kept);
    expect_consistent();
}

// A queued change of a row dropped as a duplicate must still reach the server:
// it now names the row that stays, which stands for the same server message.
TEST_F(FolderMergeTest, QueuedOperationsOfADroppedDuplicateGoToItsTwin) {
    // Says which row of a pair of twins is dropped. In the first two cases it is the one in
    // remove; in the last, the orphan in keep gives way to the live row that arrives from remove.
    enum class Dropped { LiveInRemove, OrphanedInRemove, StaleInKeep };
    // The payload of an operation on `message`, which lies in `folder`.
    using Payload =
        std::function<json(std::int64_t message, std::int64_t folder, std::int64_t target)>;
    // All payload builders share one signature so that a case can hold either kind. A flag change
    // names its message by folder, UID and validity, so the message id is ignored here.
    const Payload flags = [](std::int64_t, std::int64_t folder, std::int64_t) {
        return json{{"flags", 3}, {"folder_id", folder}, {"uid", 10}, {"uidvalidity", 5}};
    };
    // Builds payloads for moves and copies, which name the message and the target by id. The
    // source name is fixed to "Archives" on both sides of the comparison, so the merge must leave
    // it as it is.
    auto transfer = [](const char* name) -> Payload {
        return [name](std::int64_t message, std::int64_t, std::int64_t target) {
            return json{{"op", name},
                        {"message_id", message},
                        {"target_folder_id", target},
                        {"source_remote", "Archives"},
                        {"target_remote", "Elsewhere"},
                        {"uid", 10}};
        };
    };
    // The payload builder serves twice: called with the dropped row and its folder it gives the
    // text to queue, called with the kept row and keep it gives the text expected after the merge.
    struct Case {
        const char* name;
        Dropped dropped;
        const char* op_type;
        bool column_names_message; // else only the payload does
        Payload payload;
    };
    const Case cases[] = {
        {"flags of a live duplicate", Dropped::LiveInRemove, "flags", true, flags},
        {"flags of an orphaned duplicate", Dropped::OrphanedInRemove, "flags", true, flags},
        {"flags of a stale copy in keep", Dropped::StaleInKeep, "flags", true, flags},
        {"move", Dropped::LiveInRemove, "move", true, transfer("move_message")},
        {"move stored as flags", Dropped::LiveInRemove, "flags", true, transfer("move_message")},
        {"move of a stale copy in keep", Dropped::StaleInKeep, "move", true,
         transfer("move_message")},
        {"copy", Dropped::OrphanedInRemove, "append", true, transfer("copy_message")},
        {"copy named in the payload only", Dropped::LiveInRemove, "append", false,
         transfer("copy_message")},
    };
    // This folder takes no part in any of the merges, so operations filed under it must keep its
    // id.
    auto target = folder(account_, "Elsewhere");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto keep = folder(account_, std::string("k-") + c.name);
        auto remove = folder(account_, std::string("r-") + c.name);
        std::int64_t dropped = 0, kept = 0, dropped_folder = remove;
        switch (c.dropped) {
        case Dropped::LiveInRemove:
            dropped = msg(remove, 10, 5);
            kept = msg(keep, 10, 5);
            break;
        case Dropped::OrphanedInRemove:
            dropped = msg(remove, 10, 5, /*orphaned=*/true);
            kept = msg(keep, 10, 5, /*orphaned=*/true);
            break;
        case Dropped::StaleInKeep:
            dropped = msg(keep, 10, 5, /*orphaned=*/true);
            kept = msg(remove, 10, 5);
            dropped_folder = keep;
            break;
        }
        // The kind is read from the payload and not from op_type, because one case stores a move
        // under the type "flags". Flag changes are filed under the folder of their message,
        // transfers under their target.
        bool is_flags = c.payload(0, 0, 0).contains("flags");
        auto id = op(is_flags ? dropped_folder : target,
                     c.column_names_message ? std::optional(dropped) : std::nullopt, c.op_type,
                     c.payload(dropped, dropped_folder, target).dump());

        auto r = merge_folder_into(db(), keep, remove);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(value("SELECT COUNT(*) FROM message WHERE id = ", dropped), 0);
        EXPECT_EQ(value("SELECT folder_id FROM message WHERE id = ", kept), keep);
        // A column that was NULL has to stay NULL even though the payload names the message; the
        // merge must not fill it in.
        EXPECT_EQ(op_column("message_id", id),
                  c.column_names_message ? std::optional(kept) : std::nullopt);
        EXPECT_EQ(op_column("folder_id", id), is_flags ? keep : target);
        // Passing false turns a parse failure into a discarded value instead of an exception, so
        // unreadable text shows up as an unequal comparison.
        EXPECT_EQ(json::parse(payload(id), nullptr, false), c.payload(kept, keep, target));
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_op WHERE state = 'pending'"), 1);
        // Emptied because the pending count above expects exactly one operation in each round.
        ASSERT_TRUE(db().execute("DELETE FROM sync_op"));
    }
    expect_consistent();
}

// While a flag change is still queued or being sent, the flags of the dropped row are newer than
// those of its twin and must be handed over. With 5 on the dropped row and 2 on the kept one,
// "pending" and "in_flight" give 5. A finished change, a move or an unreadable payload gives no
// such claim, and the twin keeps 2.
TEST_F(FolderMergeTest, ADuplicateWithAFlagChangeOnItsWayHandsItsFlagsToItsTwin) {
    struct Case {
        const char* name;
        const char* state; // of the queued operation; none without one
        std::string payload;
        std::int64_t flags_after;
    };
    const std::string change = R"({"flags":5,"uid":10,"uidvalidity":5,"folder_id":0})";
    const std::string move = R"({"op":"move_message","uid":10,"target_remote":"X"})";
    const Case cases[] = {
        {"pending change", "pending", change, 5},
        {"change being sent", "in_flight", change, 5},
        {"change already sent", "done", change, 2},
        {"no change", nullptr, "", 2},
        {"a move, not a change of flags", "pending", move, 2},
        {"unreadable change", "pending", "not json", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto keep = folder(account_, std::string("k-") + c.name);
        auto remove = folder(account_, std::string("r-") + c.name);
        auto dropped = msg(remove, 10, 5);
        auto kept = msg(keep, 10, 5);
        ASSERT_TRUE(db().execute("UPDATE message SET flags = 5 WHERE id = ?1", dropped));
        ASSERT_TRUE(db().execute("UPDATE message SET flags = 2 WHERE id = ?1", kept));
        // A null state marks the case without any queued operation.
        if (c.state) {
            auto id = op(remove, dropped, "flags", c.payload);
            ASSERT_TRUE(db().execute("UPDATE sync_op SET state = ?2 WHERE id = ?1", id, c.state));
        }
        auto r = merge_folder_into(db(), keep, remove);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(value("SELECT flags FROM message WHERE id = ", kept), c.flags_after);
        // Flags of 5 have the lowest bit set and count as read, flags of 2 count as unread, so a
        // handover changes the thread's counter too. The kept rows of earlier rounds stay in the
        // same thread, hence the expected number is computed from the messages and not written
        // out.
        EXPECT_EQ(value("SELECT unread_count FROM thread WHERE id = ", thread_),
                  count("SELECT COUNT(*) FROM message WHERE thread_id = " +
                        std::to_string(thread_) + " AND orphaned = 0 AND (flags & 1) = 0"));
        ASSERT_TRUE(db().execute("DELETE FROM sync_op"));
    }
}

// All operations are queued first and a single merge then has to rewrite the right ones. The
// message has no twin in keep, so its id stays the same and what may change in a payload is the
// reference to the folder.
TEST_F(FolderMergeTest, PayloadsNamingTheRemovedFolderNameKeep) {
    auto moved = msg(remove_, 11, 5);
    auto other = folder(account_, "Other");
    struct Case {
        const char* name;
        std::optional<std::int64_t> folder_id;
        const char* op_type;
        std::string before, after;
        std::int64_t account = 0; // the fixture's account when 0
    };
    auto flags = [](std::int64_t folder) {
        return json{{"flags", 1}, {"folder_id", folder}, {"uid", 11}, {"uidvalidity", 5}}.dump();
    };
    // The row of a move already stands in its target, so the server must be
    // sent to the same mailbox: the target's name follows its id. The
    // source's name stays, as the UID is the one the message has there.
    auto move_into = [&](std::optional<std::int64_t> target, const char* target_remote,
                         const char* source_remote = "Inbox") {
        json payload{{"op", "move_message"},
                     {"message_id", moved},
                     {"source_remote", source_remote},
                     {"target_remote", target_remote},
                     {"uid", 3}};
        // Without an id the target is known by its name alone, and then "Archives" must become
        // "Archive". Where an id is present it decides: a payload with the id of "Other" stays as
        // it is even if its target name reads "Archives".
        if (target)
            payload["target_folder_id"] = *target;
        return payload.dump();
    };
    auto create =
        json{{"folder_id", remove_}, {"op", "create_folder"}, {"remote_name", "Archives"}}.dump();
    // Folder names are unique only within an account, so an operation of this second account that
    // names "Archives" means a different mailbox and must not be touched.
    const auto elsewhere = add_account("acct-2");
    const Case cases[] = {
        {"flags of a moved message", remove_, "flags", flags(remove_), flags(keep_)},
        {"flags in another folder", other, "flags", flags(other), flags(other)},
        {"move into remove", remove_, "move", move_into(remove_, "Archives"),
         move_into(keep_, "Archive")},
        {"move into remove named by name only", remove_, "move",
         move_into(std::nullopt, "Archives"), move_into(std::nullopt, "Archive")},
        {"move out of remove", other, "move", move_into(other, "Other", "Archives"),
         move_into(other, "Other", "Archives")},
        {"move into another folder", other, "move", move_into(other, "Archives"),
         move_into(other, "Archives")},
        {"move into another account's folder of that name", std::nullopt, "move",
         move_into(std::nullopt, "Archives"), move_into(std::nullopt, "Archives"), elsewhere},
        // The creation of remove on the server is its own affair.
        {"creation of remove", std::nullopt, "append", create, create},
    };
    std::vector<std::int64_t> ids;
    for (const Case& c : cases)
        ids.push_back(op(c.folder_id, std::nullopt, c.op_type, c.before, c.account));
    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    // Results are matched to cases by position, as the ids were collected in the order of the
    // table.
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(json::parse(payload(ids[i]), nullptr, false), json::parse(cases[i].after))
            << cases[i].name;
    expect_consistent();
}

// A payload that cannot be understood must not block the merge. Its text stays as it was, byte for
// byte, while the message_id column, which does not depend on the payload, still moves to the
// twin.
TEST_F(FolderMergeTest, UnreadablePayloadsStayAsTheyAreAndDoNotStopTheMerge) {
    auto dup = msg(remove_, 10, 5);
    auto kept = msg(keep_, 10, 5);
    // The last two entries are valid JSON objects, but they hold their ids as strings where
    // numbers are expected, so they are not rewritten either.
    const std::string payloads[] = {
        "not json",
        "[1, 2]",
        "{\"op\":\"move_message\",\"message_id\":\"" + std::to_string(dup) + "\"}",
        "{\"flags\":1,\"folder_id\":\"" + std::to_string(remove_) + "\"}",
    };
    std::vector<std::int64_t> ids;
    for (const std::string& p : payloads)
        ids.push_back(op(remove_, dup, "flags", p));
    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(payload(ids[i]), payloads[i]);
        EXPECT_EQ(op_column("message_id", ids[i]), kept) << payloads[i];
    }
    expect_consistent();
}

TEST_F(FolderMergeTest, QueuedOperationsAndChildrenFollow) {
    // Finished and failed operations have to follow as well as waiting ones, since they refer to
    // the folder that is about to be deleted; all five must name keep afterwards.
    for (const char* state : {"pending", "in_flight", "done", "failed", "conflict"})
        ASSERT_TRUE(db().execute("INSERT INTO sync_op(account_id, folder_id, op_type, state, "
                                 "created_at) VALUES (?1, ?2, 'move', ?3, 1)",
                                 account_, remove_, state));
    // The last argument is the parent, which makes this a child of the folder to be removed.
    auto child = folder(account_, "Archives/2024", 0, 0, remove_);
    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(value("SELECT COUNT(*) FROM sync_op WHERE folder_id = ", keep_), 5);
    EXPECT_EQ(value("SELECT parent_id FROM folder WHERE id = ", child), keep_);
    expect_consistent();
}

// A rule stores its target folder as a string inside the JSON list of actions, where no foreign
// key can follow it, so the merge has to rewrite the text. Only move_to_folder actions whose param
// reads as the removed id may change; other actions holding the same number stay.
TEST_F(FolderMergeTest, RulesThatMoveMailToTheRemovedFolderMoveItToKeep) {
    const std::string r = std::to_string(remove_), k = std::to_string(keep_),
                      other = std::to_string(folder(account_, "Other"));
    // Dumping the param through json adds the quotes and escapes characters such as the tab used
    // in one of the cases.
    auto move_to = [](const std::string& param) {
        return R"({"kind":"move_to_folder","param":)" + json(param).dump() + "}";
    };
    const std::string mark = R"({"kind":"mark_read","param":null})";
    struct Case {
        const char* name;
        std::string before, after;
        bool global = false;
    };
    // Surrounding blanks and a plus sign still count as the folder id and are normalised to the
    // plain number, while an id followed by "x" is not an id. Text that is not a list of action
    // objects must come through unchanged and without failing the merge.
    const Case cases[] = {
        {"the removed folder", "[" + move_to(r) + "]", "[" + move_to(k) + "]"},
        {"of every account", "[" + move_to(r) + "]", "[" + move_to(k) + "]", true},
        {"written loosely", "[" + move_to(" +" + r + "\t") + "]", "[" + move_to(k) + "]"},
        {"among other actions", "[" + mark + "," + move_to(other) + "," + move_to(r) + "]",
         "[" + mark + "," + move_to(other) + "," + move_to(k) + "]"},
        {"another folder", "[" + move_to(other) + "]", "[" + move_to(other) + "]"},
        {"not a folder id", "[" + move_to(r + "x") + "]", "[" + move_to(r + "x") + "]"},
        {"another action", R"([{"kind":"mark_starred","param":")" + r + R"("}])",
         R"([{"kind":"mark_starred","param":")" + r + R"("}])"},
        {"unreadable", "not json", "not json"},
        {"not a list", move_to(r), move_to(r)},
        {"a list of other things", R"(["x",5,null])", R"(["x",5,null])"},
    };
    std::vector<std::int64_t> ids;
    for (const Case& c : cases) {
        RuleFields f;
        f.name = c.name;
        f.trigger = "incoming";
        f.conditions_json = "[]";
        f.actions_json = c.before;
        // A rule without an account applies to every account and must be found as well as one that
        // belongs to the folder's account.
        auto id = insert_rule(db(), c.global ? std::nullopt : std::optional(account_), f);
        ASSERT_TRUE(id) << id.error().text();
        ids.push_back(*id);
    }
    auto merged = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(merged) << merged.error().text();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto rule = get_rule(db(), ids[i]);
        ASSERT_TRUE(rule && *rule);
        // The text is compared exactly here, so an untouched rule must keep its bytes, and a
        // rewritten one has to be compact with "kind" before "param".
        EXPECT_EQ((*rule)->actions_json, cases[i].after) << cases[i].name;
    }
}

// The chain is Top, Old, Mid, Keep, and Old is merged into Keep. Merely handing the children of
// Old to Keep would put Mid below Keep while Keep still lies below Mid, a cycle cut off from the
// tree. Keep therefore moves up to Top, and Mid then hangs below Keep.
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

// The row in remove with UID 10 is dropped in favour of the one in keep, which belongs to another
// thread. That leaves its own thread without messages, and the thread must go. The shared thread
// ends with UIDs 10 and 11, both unread.
TEST_F(FolderMergeTest, ThreadCountersFollowTheMerge) {
    auto lonely = thread(account_);
    msg(remove_, 10, 5, false, lonely); // duplicate: its thread ends up empty
    msg(keep_, 10, 5);
    msg(remove_, 11, 5);
    // Counters are brought up to date beforehand so that the merge has true values to change: the
    // lonely thread starts at 1 and not at an unset count.
    for (auto t : {thread_, lonely})
        ASSERT_TRUE(refresh_thread_counters(db(), t));
    ASSERT_EQ(value("SELECT message_count FROM thread WHERE id = ", lonely), 1);

    ASSERT_TRUE(merge_folder_into(db(), keep_, remove_));
    EXPECT_EQ(value("SELECT message_count FROM thread WHERE id = ", thread_), 2);
    EXPECT_EQ(value("SELECT unread_count FROM thread WHERE id = ", thread_), 2);
    EXPECT_EQ(value("SELECT COUNT(*) FROM thread WHERE id = ", lonely), 0);
}

// Provokes an error at the deletion of the folder row and checks that messages, the queued
// operation and its payload all stand as before. The same call must then succeed once the obstacle
// is gone.
TEST_F(FolderMergeTest, AFailedMergeChangesNothingAndCanBeRepeated) {
    auto dup = msg(remove_, 10, 5);
    auto moved = msg(remove_, 11, 5);
    auto kept = msg(keep_, 10, 5);
    msg(remove_, 1, 1, /*orphaned=*/true);
    const std::string queued =
        json{{"flags", 1}, {"folder_id", remove_}, {"uid", 10}, {"uidvalidity", 5}}.dump();
    auto queued_op = op(remove_, dup, "flags", queued);
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves an enclosing
    // transaction open. The merge has to roll back the rest itself, which is why the test also
    // asks whether a transaction is still running.
    ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON folder BEGIN SELECT "
                          "RAISE(ABORT, 'refused'); END"));
    auto r = merge_folder_into(db(), keep_, remove_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sql());
    EXPECT_FALSE(db().in_transaction());
    EXPECT_EQ(value("SELECT folder_id FROM message WHERE id = ", moved), remove_);
    EXPECT_EQ(value("SELECT COUNT(*) FROM message WHERE folder_id = ", remove_), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE orphaned = 1"), 1);
    EXPECT_EQ(op_column("message_id", queued_op), dup);
    EXPECT_EQ(op_column("folder_id", queued_op), remove_);
    EXPECT_EQ(payload(queued_op), queued);

    ASSERT_TRUE(db().exec("DROP TRIGGER refuse"));
    r = merge_folder_into(db(), keep_, remove_);
    ASSERT_TRUE(r) << r.error().text();
    // Just the message with UID 11 counts: UID 10 is dropped as a duplicate, and the orphan moves
    // without being counted.
    EXPECT_EQ(*r, 1);
    EXPECT_FALSE(exists(remove_));
    EXPECT_EQ(op_column("message_id", queued_op), kept);
    EXPECT_EQ(json::parse(payload(queued_op), nullptr, false).value("folder_id", 0), keep_);
    expect_consistent();
}

// A synchronised folder is preferred over one with a lower id: of 4 (not synchronised), 7 and 9
// (both synchronised) the merge keeps 7. The result is the number of folders merged away, here 2,
// and not a number of messages.
TEST_F(FolderMergeTest, DedupeKeepsTheFirstSynchronisedArchive) {
    auto other = add_account("acct-2");
    // Ids are given explicitly so that the order the choice depends on is fixed.
    for (auto [id, synced] : {std::pair{4, 0}, std::pair{7, 1}, std::pair{9, 1}})
        ASSERT_TRUE(db().execute("INSERT INTO folder(id, account_id, remote_name, display_name, "
                                 "special_use, is_synced) VALUES (?1, ?2, ?3, ?3, 'archive', ?4)",
                                 std::int64_t{id}, account_, "A" + std::to_string(id),
                                 std::int64_t{synced}));
    // This archive folder belongs to the other account and must neither be merged nor counted.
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

// The seeded defaults of an account, by role.
class DefaultTakeoverTest : public FolderMergeTest {
protected:
    // The base set-up has to come first, as the defaults are seeded for accounts that already
    // exist. The ids are then looked up by the names the seeding gives.
    void SetUp() override {
        FolderMergeTest::SetUp();
        ASSERT_TRUE(ensure_default_folders(db()));
        sent_ = id_of("Sent Messages");
        trash_ = id_of("Deleted Messages");
    }
    // Gives 0 when the account has no folder of that name, so comparing the result with a stored
    // id also checks that the folder still exists.
    std::int64_t id_of(const std::string& remote) {
        auto stmt = db().query("SELECT id FROM folder WHERE account_id = ?1 AND remote_name = ?2",
                               account_, remote);
        EXPECT_TRUE(stmt);
        return stmt && *stmt->step() ? stmt->int64(0).value_or(0) : 0;
    }
    std::int64_t with_role(const std::string& role) {
        return count("SELECT COUNT(*) FROM folder WHERE account_id = " + std::to_string(account_) +
                     " AND special_use = '" + role + "'");
    }
    // The folder's own name is added to the listing, because a folder found on the server is part
    // of what the server lists; a case passes just the further names. An empty result means that
    // nothing was taken over.
    StoreResult<std::optional<std::int64_t>> take_over(SpecialUse role, const std::string& name,
                                                       std::vector<std::string> listed = {}) {
        listed.push_back(name);
        return take_over_default_folder(db(), account_, role, name, listed);
    }
    std::int64_t sent_ = 0, trash_ = 0;
};

// The default's row is renamed in place and keeps its id, so messages and operations that refer to
// it by id need no change. Payloads carry the name as well, and there "Deleted Messages" has to
// become "Trash".
TEST_F(DefaultTakeoverTest, ServerFolderOfARoleTakesTheDefaultsRowWithItsRowsAndOperations) {
    const std::int64_t copy = msg(sent_, 1, 0); // a local sent copy
    ASSERT_TRUE(refresh_thread_counters(db(), thread_));
    const std::int64_t to_trash =
        op(trash_, std::nullopt, "move",
           R"({"op":"move_message","message_id":7,"source_remote":"INBOX",)"
           R"("target_remote":"Deleted Messages","uid":3,"target_folder_id":)" +
               std::to_string(trash_) + "}");
    // This name merely begins with the default's name. Names must be matched whole, otherwise it
    // would turn into "Trash Old".
    const std::int64_t other =
        op(std::nullopt, std::nullopt, "move",
           R"({"target_remote":"Deleted Messages Old","source_remote":"INBOX"})");

    auto sent = take_over(SpecialUse::Sent, "Sent");
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*sent, sent_);
    auto trash = take_over(SpecialUse::Trash, "Trash");
    ASSERT_TRUE(trash) << trash.error().text();
    EXPECT_EQ(*trash, trash_);

    EXPECT_EQ(id_of("Sent"), sent_);
    EXPECT_EQ(id_of("Trash"), trash_);
    EXPECT_EQ(value("SELECT is_protected FROM folder WHERE id = ", sent_), 1);
    EXPECT_EQ(value("SELECT folder_id FROM message WHERE id = ", copy), sent_);
    EXPECT_EQ(value("SELECT message_count FROM thread WHERE id = ", thread_), 1);
    EXPECT_EQ(json::parse(payload(to_trash))["target_remote"], "Trash");
    EXPECT_EQ(json::parse(payload(other))["target_remote"], "Deleted Messages Old");
    // The next open seeds nothing again, and a second sync takes nothing.
    EXPECT_EQ(ensure_default_folders(db()).value(), 0);
    EXPECT_EQ(with_role("sent"), 1);
    EXPECT_EQ(with_role("trash"), 1);
    // From here on the row counts as a real server folder, and asking again for the same role and
    // name must take nothing.
    ASSERT_TRUE(db().execute("UPDATE folder SET is_synced = 1, uidvalidity = 9"));
    EXPECT_EQ(take_over(SpecialUse::Sent, "Sent").value(), std::nullopt);
    expect_consistent();
}

// Each case breaks one condition for a takeover: the server must not list the default's own name,
// the default must never have been synchronised, and it must be protected. A refusal is not an
// error but an empty result, and the row keeps its name.
TEST_F(DefaultTakeoverTest, NothingIsTakenWhereTheDefaultIsAServerFolder) {
    struct Case {
        const char* label;
        std::function<void()> before;
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases{
        {"the server lists the default's own name too", [] {}, {"Sent Messages"}},
        {"the default was synchronised", [&] { marks(sent_, 4, 10, 0, 1); }, {}},
        {"the default is not protected",
         [&] {
             ASSERT_TRUE(db().execute("UPDATE folder SET is_protected = 0 WHERE id = ?1", sent_));
         },
         {}},
    };
    for (const Case& c : cases) {
        // The cases share one row, so the columns that an earlier case may have changed are put
        // back before the next one alters them.
        ASSERT_TRUE(db().execute("UPDATE folder SET is_protected = 1, is_synced = 0, "
                                 "uidvalidity = 0 WHERE id = ?1",
                                 sent_));
        c.before();
        auto r = take_over(SpecialUse::Sent, "Sent", c.listed);
        ASSERT_TRUE(r) << c.label << ": " << r.error().text();
        EXPECT_EQ(*r, std::nullopt) << c.label;
        EXPECT_EQ(id_of("Sent Messages"), sent_) << c.label;
    }
}

// With two rows for one role, the default cannot just be renamed, as the name is already taken. It
// is merged into the server's row instead, although it is protected and a plain merge would refuse
// it; the protection passes to the surviving row.
TEST_F(DefaultTakeoverTest, ADoubledRoleIsMergedIntoTheServerFolder) {
    // An earlier sync stored the server's Sent beside the default.
    const std::int64_t server = folder(account_, "Sent");
    ASSERT_TRUE(db().execute("UPDATE folder SET special_use = 'sent' WHERE id = ?1", server));
    marks(server, 7, 3, 0, 1);
    msg(server, 3, 7);
    // The local copy has UID 1 under validity 0 and the server's message UID 3 under validity 7,
    // so they are no twins and both must end up in the server's folder.
    const std::int64_t copy = msg(sent_, 1, 0);
    const std::int64_t queued =
        op(sent_, std::nullopt, "append",
           R"({"target_remote":"Sent Messages","target_folder_id":)" + std::to_string(sent_) + "}");

    auto r = take_over(SpecialUse::Sent, "Sent");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, server);
    EXPECT_FALSE(exists(sent_));
    EXPECT_EQ(with_role("sent"), 1);
    EXPECT_EQ(value("SELECT is_protected FROM folder WHERE id = ", server), 1);
    EXPECT_EQ(value("SELECT folder_id FROM message WHERE id = ", copy), server);
    // The column, the id in the payload and the name in the payload have to agree after the merge,
    // or the append would go to a mailbox other than the one its row is filed under.
    EXPECT_EQ(op_column("folder_id", queued), server);
    auto moved = json::parse(payload(queued));
    EXPECT_EQ(moved["target_remote"], "Sent");
    EXPECT_EQ(moved["target_folder_id"], server);
    expect_consistent();
}
