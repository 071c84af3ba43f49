/*
 * Checks three decisions of the replay step without a server or a database: the order queued
 * operations are sent in, which folders a blocked one takes with it, and what a server's refusal
 * text means. The order tests build rows with fixed ids, sort them in place and compare only the
 * resulting ids, so an id serves both as queue position and as label.
 */
#include "sync/replay.hpp"

#include <gtest/gtest.h>

namespace orvan::sync {
namespace {

using store::SyncOp;
using store::SyncOpType;

SyncOp op(std::int64_t id, SyncOpType type, std::string payload,
          std::optional<std::int64_t> message_id = std::nullopt) {
    SyncOp o;
    o.id = id;
    o.op_type = type;
    o.payload_json = std::move(payload);
    o.message_id = message_id;
    return o;
}

std::vector<std::int64_t> ids(const std::vector<SyncOp>& ops) {
    std::vector<std::int64_t> out;
    for (const auto& o : ops)
        out.push_back(o.id);
    return out;
}

TEST(ReplayOrderTest, CreationsByDepthThenTransfersThenFlagsThenTheRest) {
    std::vector<SyncOp> ops = {
        op(5, SyncOpType::Flags, R"({"folder_id":1,"uid":9,"uidvalidity":1,"flags":1})"),
        op(6, SyncOpType::Append, R"({"op":"create_folder","remote_name":"A/B"})"),
        op(7, SyncOpType::Append, R"({"op":"create_folder","remote_name":"A"})"),
        op(8, SyncOpType::Move, R"({"op":"move_message","message_id":3,"uid":4})"),
        op(9, SyncOpType::Delete, "{}"),
    };
    // No separator is given, yet "A/B" still counts as the child of "A", so 7 overtakes 6. Flag
    // change 5 concerns UID 9 and move 8 concerns UID 4; nothing links them, so the move goes
    // first.
    sort_sync_ops(ops);
    EXPECT_EQ(ids(ops), (std::vector<std::int64_t>{7, 6, 8, 5, 9}));

    // With "." as the server's separator, "A.B" is the child.
    std::vector<SyncOp> dotted = {
        op(1, SyncOpType::Append, R"({"op":"create_folder","remote_name":"A.B"})"),
        op(2, SyncOpType::Append, R"({"op":"create_folder","remote_name":"A"})"),
    };
    sort_sync_ops(dotted, '.');
    EXPECT_EQ(ids(dotted), (std::vector<std::int64_t>{2, 1}));
}

TEST(ReplayOrderTest, FlagChangeQueuedBeforeAMoveOfItsMessageGoesFirst) {
    std::vector<SyncOp> ops = {
        op(1, SyncOpType::Flags, R"({"folder_id":1,"uid":40,"uidvalidity":1,"flags":4})", 3),
        op(2, SyncOpType::Flags, R"({"folder_id":1,"uid":41,"uidvalidity":1,"flags":4})", 4),
        op(3, SyncOpType::Move, R"({"op":"move_message","message_id":3,"uid":40})"),
        // Queued after the move: it names the message in its new place.
        op(4, SyncOpType::Flags, R"({"folder_id":2,"uid":7,"uidvalidity":1,"flags":1})", 3),
        // Without a message id on the row the UID links them.
        op(5, SyncOpType::Flags, R"({"folder_id":1,"uid":50,"uidvalidity":1,"flags":1})"),
        op(6, SyncOpType::Move, R"({"op":"copy_message","message_id":9,"uid":50})"),
    };
    sort_sync_ops(ops);
    // Change 1 shares message 3 with move 3 and was queued earlier, so it is pulled in front of
    // it; 5 and 6 are linked by UID 50. Change 2 has no transfer of its own and waits with 4 until
    // the transfers are done.
    EXPECT_EQ(ids(ops), (std::vector<std::int64_t>{1, 3, 5, 6, 2, 4}));
}

TEST(ReplayOrderTest, BlockedFoldersCoverTheirChildrenOnly) {
    // A match needs the same letter case and must end at the name's end or at a separator, which
    // is why "Workshop" stays free. With '.' as separator, the slash in "Work/2024" is an ordinary
    // character.
    std::vector<std::string> blocked = {"Work"};
    EXPECT_TRUE(match_remote_folder(blocked, "Work"));
    EXPECT_TRUE(match_remote_folder(blocked, "Work/2024"));
    EXPECT_FALSE(match_remote_folder(blocked, "Workshop"));
    EXPECT_FALSE(match_remote_folder(blocked, "work"));
    EXPECT_TRUE(match_remote_folder(blocked, "Work.2024", '.'));
    EXPECT_FALSE(match_remote_folder(blocked, "Work/2024", '.'));
}

TEST(ReplayOrderTest, RefusalTexts) {
    struct Case {
        const char* text;
        bool exists;
        bool missing;
    };
    // The two readings never hold together. "does not exist" contains "exist" but must count only
    // as missing, and the last two rows must set neither.
    const Case cases[] = {
        {"协议响应异常: CREATE 被拒: [ALREADYEXISTS] Mailbox already exists", true, false},
        {"CREATE 被拒: [alreadyexists] x", true, false},
        {"CREATE 被拒: Folder exists", true, false},
        {"CREATE 被拒: folder does not exist", false, true},
        {"UID COPY 被拒: [TRYCREATE] Mailbox doesn't exist: Work", false, true},
        {"UID COPY 被拒: [NONEXISTENT] Unknown Mailbox", false, true},
        {"CREATE 被拒: no such parent, exist?", false, false},
        {"UID COPY 被拒: [SERVERBUG] Internal error", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(says_already_exists(c.text), c.exists) << c.text;
        EXPECT_EQ(says_target_missing(c.text), c.missing) << c.text;
    }
}

} // namespace
} // namespace orvan::sync
