/*
 * Checks how sync operations are queued per account, settled and put in replay order. The database
 * tests insert rows through insert_sync_op, change them through update_sync_op_state or plain SQL,
 * and read them back through list_pending_sync_ops or scalar. The order-key tests need no
 * database: they build SyncOp values in memory and look at the key alone. SetUp must have run
 * before a row is added, because the rows belong to the account it makes.
 */
#include "store/sync_ops.hpp"

#include "common/time.hpp"
#include "test_db.hpp"

#include <algorithm>

namespace orvan::store::test {
namespace {

class SyncOpTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        account_ = add_account("acct-1");
    }
    // A failed insert is recorded without ending the test, and the caller gets -1 in place of an
    // id. The error text is streamed into the expectation, so it is read only when the insert has
    // failed.
    std::int64_t add(SyncOpType type, const std::string& payload) {
        auto id = insert_sync_op(db(), account_, std::nullopt, std::nullopt, type, payload);
        EXPECT_TRUE(id) << id.error().text();
        return id.value_or(-1);
    }
    std::int64_t account_ = 0;
};

TEST_F(SyncOpTest, NewOperationIsPendingWithNoAttempts) {
    // The clock is read on both sides of the insert, which bounds created_at without a fixed
    // clock. The bounds are inclusive because all three readings can fall in the same millisecond.
    std::int64_t before = now_unix_ms();
    auto id = insert_sync_op(db(), account_, std::nullopt, std::nullopt, SyncOpType::Move,
                             R"({"op":"move_message"})");
    std::int64_t after = now_unix_ms();
    ASSERT_TRUE(id);
    auto ops = list_pending_sync_ops(db(), account_);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u);
    const SyncOp& op = ops->front();
    EXPECT_EQ(op.id, *id);
    EXPECT_EQ(op.account_id, account_);
    EXPECT_EQ(op.folder_id, std::nullopt);
    EXPECT_EQ(op.op_type, SyncOpType::Move);
    EXPECT_EQ(op.payload_json, R"({"op":"move_message"})");
    EXPECT_EQ(op.state, SyncOpState::Pending);
    EXPECT_EQ(op.attempts, 0);
    EXPECT_EQ(op.applied_at, std::nullopt);
    EXPECT_GE(op.created_at, before);
    EXPECT_LE(op.created_at, after);
}

TEST_F(SyncOpTest, ListsAtMost500OpenOperationsOldestFirst) {
    {
        // Outside a transaction SQLite would commit each of the 600 inserts by itself, which is
        // far slower.
        auto tx = Transaction::begin(db());
        ASSERT_TRUE(tx);
        for (int i = 0; i < 600; ++i)
            add(SyncOpType::Flags, "{}");
        ASSERT_TRUE(tx->commit());
    }
    auto first = list_pending_sync_ops(db(), account_);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 500u);
    EXPECT_TRUE(
        std::is_sorted(first->begin(), first->end(), [](auto& a, auto& b) { return a.id < b.id; }));
    std::int64_t last_listed = first->back().id;
    // Settling the 100 oldest of 600 leaves exactly 500 open. The second listing is therefore full
    // again, and its last id must lie beyond the last one listed before.
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_TRUE(update_sync_op_state(db(), (*first)[i].id, SyncOpState::Done, 1, 5));
    auto second = list_pending_sync_ops(db(), account_);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 500u);
    EXPECT_GT(second->back().id, last_listed);
}

TEST_F(SyncOpTest, OnlyPendingAndInFlightTextsAreListed) {
    std::int64_t id = add(SyncOpType::Flags, "{}");
    // The texts are written by plain SQL, since a text such as "Pending" has no enum value that
    // would store it. One row serves all cases, as each update overwrites the state left by the
    // one before. The read field counts only where listed is true.
    struct Case {
        const char* state;
        bool listed;
        SyncOpState read;
    } cases[] = {
        {"pending", true, SyncOpState::Pending},
        {"in_flight", true, SyncOpState::InFlight},
        {"done", false, {}},
        {"failed", false, {}},
        {"conflict", false, {}},
        {"Pending", false, {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db().execute("UPDATE sync_op SET state = ?2 WHERE id = ?1", id, c.state));
        auto ops = list_pending_sync_ops(db(), account_);
        ASSERT_TRUE(ops);
        ASSERT_EQ(ops->size(), c.listed ? 1u : 0u) << c.state;
        if (c.listed) {
            EXPECT_EQ(ops->front().state, c.read) << c.state;
        }
    }
    // The parser falls back to Pending for a text it does not know, while the listing above leaves
    // out a row whose text is "Pending". Being read as pending is thus not enough to be listed:
    // the stored text has to match.
    EXPECT_EQ(parse_sync_op_state("weird"), SyncOpState::Pending);
    EXPECT_EQ(parse_sync_op_state("conflict"), SyncOpState::Conflict);
}

TEST_F(SyncOpTest, TypeTextsReadExactly) {
    EXPECT_EQ(parse_sync_op_type("move"), SyncOpType::Move);
    EXPECT_EQ(parse_sync_op_type("delete"), SyncOpType::Delete);
    EXPECT_EQ(parse_sync_op_type("append"), SyncOpType::Append);
    // Matching is by exact case, and Flags is the fallback for an unknown or empty text.
    EXPECT_EQ(parse_sync_op_type("Move"), SyncOpType::Flags);
    EXPECT_EQ(parse_sync_op_type(""), SyncOpType::Flags);
}

TEST_F(SyncOpTest, UpdateSettlesAndUnknownIdIsNoError) {
    std::int64_t id = add(SyncOpType::Delete, "{}");
    ASSERT_TRUE(update_sync_op_state(db(), id, SyncOpState::Failed, 3, 1234));
    EXPECT_EQ(scalar(db(), "SELECT attempts FROM sync_op"), 3);
    EXPECT_EQ(scalar(db(), "SELECT applied_at FROM sync_op"), 1234);
    // Going back to Pending with no time must clear applied_at to NULL, not leave the earlier 1234
    // standing. The queries need no WHERE because the table holds this one row.
    ASSERT_TRUE(update_sync_op_state(db(), id, SyncOpState::Pending, 4, std::nullopt));
    EXPECT_EQ(scalar(db(), "SELECT applied_at IS NULL FROM sync_op"), 1);
    // An update that matches no row still counts as success, so a caller can't use the result to
    // learn whether the operation exists.
    EXPECT_TRUE(update_sync_op_state(db(), id + 100, SyncOpState::Done, 1, 1));
}

// Builds an operation that is never stored; fields not set here keep their defaults.
SyncOp op(std::int64_t id, SyncOpType type, std::string payload) {
    SyncOp o;
    o.id = id;
    o.op_type = type;
    o.payload_json = std::move(payload);
    return o;
}

// The ids run against the expected order, so sorting by id alone would fail. Folder "A" has id 7
// and its child "A/B" id 6, yet 7 must come first, because a parent has to exist before its child
// is made.
TEST(SyncOpOrderKey, ReplaysFolderCreationsThenMovesThenFlagsThenTheRest) {
    std::vector<SyncOp> ops = {
        op(5, SyncOpType::Flags, "{}"),
        op(6, SyncOpType::Append, R"({"op":"create_folder","remote_name":"A/B"})"),
        op(7, SyncOpType::Append, R"({"op":"create_folder","remote_name":"A"})"),
        op(8, SyncOpType::Move, R"({"op":"move_message"})"),
        op(9, SyncOpType::Delete, "{}"),
    };
    std::sort(ops.begin(), ops.end(), [](const SyncOp& a, const SyncOp& b) {
        return sync_op_order_key(a) < sync_op_order_key(b);
    });
    std::vector<std::int64_t> order;
    for (const auto& o : ops)
        order.push_back(o.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{7, 6, 8, 5, 9}));
}

TEST(SyncOpOrderKey, ReadsPayloadsLeniently) {
    // The first number of the key is the group: 0 folder creation, 1 move or copy, 2 flags, 3 the
    // rest. The second is the count of name parts for a folder creation, 3 for "a/b/c", and 0 when
    // the name is absent or not a string. The type is weighed along with the payload: a Flags
    // operation stays in group 2 even when its payload says create_folder. A payload that can't be
    // read puts a Move in group 3 instead of failing.
    struct Case {
        SyncOpType type;
        const char* payload;
        SyncOpOrderKey key;
    } cases[] = {
        {SyncOpType::Append, R"({"op":"create_folder"})", {0, 0, 1}},
        {SyncOpType::Append, R"({"op":"create_folder","remote_name":7})", {0, 0, 1}},
        {SyncOpType::Append, R"({"op":"create_folder","remote_name":"a/b/c"})", {0, 3, 1}},
        {SyncOpType::Flags, R"({"op":"create_folder","remote_name":"a"})", {2, 0, 1}},
        {SyncOpType::Move, R"({"op":"copy_message"})", {1, 0, 1}},
        {SyncOpType::Move, R"({"op":"other"})", {3, 0, 1}},
        {SyncOpType::Move, R"({"op":1})", {3, 0, 1}},
        {SyncOpType::Move, "[1]", {3, 0, 1}},
        {SyncOpType::Move, "not json {", {3, 0, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sync_op_order_key(op(1, c.type, c.payload)), c.key) << c.payload;
}

} // namespace
} // namespace orvan::store::test
