/*
 * Pins down the JSON text in which queued sync operations are stored. Payload structs go through
 * payload_text to text, and read_sync_op_payload turns a row's type and text back into a
 * SyncOpPayload, which the equality operators defined first let the tests compare. One test checks
 * exact round trips, the next feeds the reader damaged or mismatched rows, and the last queues
 * operations in a database and expects its batch rows to hold the same text that payload_text
 * gives.
 */
#include "store/sync_op_payload.hpp"

#include "message_fixture.hpp"
#include "store/messages.hpp"

#include <limits>
#include <variant>

namespace orvan::store {

// These operators sit in the payloads' own namespace because the comparison of two SyncOpPayload
// values looks them up by argument type; inside the test's unnamed namespace they would not be
// found. Fields may be absent, and an absent one equals only another absent one, not zero.
bool operator==(const FlagsPayload& a, const FlagsPayload& b) {
    return a.flags == b.flags && a.folder_id == b.folder_id && a.uid == b.uid &&
           a.uidvalidity == b.uidvalidity;
}
// Moves and copies share this struct, so is_move must take part or a copy read back as a move
// would pass.
bool operator==(const TransferPayload& a, const TransferPayload& b) {
    return a.is_move == b.is_move && a.message_id == b.message_id &&
           a.source_remote == b.source_remote && a.target_folder_id == b.target_folder_id &&
           a.target_remote == b.target_remote && a.uid == b.uid;
}
bool operator==(const CreateFolderPayload& a, const CreateFolderPayload& b) {
    return a.folder_id == b.folder_id && a.remote_name == b.remote_name;
}
bool operator==(const UnknownPayload&, const UnknownPayload&) {
    return true;
}

namespace test {
namespace {

// Rows already stored hold these texts: the writers must keep writing them,
// and the reader must keep reading them.
TEST(SyncOpPayloadTest, WritesTheStoredRowsTextAndReadsItBack) {
    // The four numbers differ so that two swapped fields show up in the text.
    const FlagsPayload flags{5, 2, 3, 4};
    const TransferPayload move{true, 9, "INBOX", 7, "Archive/2024", 41};
    const TransferPayload copy{false, 9, "INBOX", 7, "Work", 41};
    const CreateFolderPayload folder{7, "Archive/2024"};
    struct Case {
        std::string text;
        std::string expected;
        SyncOpType type;
        SyncOpPayload read;
    };
    const Case cases[] = {
        {payload_text(flags), R"({"flags":5,"folder_id":2,"uid":3,"uidvalidity":4})",
         sync_op_type_of(flags), flags},
        {payload_text(move),
         R"({"message_id":9,"op":"move_message","source_remote":"INBOX","target_folder_id":7,)"
         R"("target_remote":"Archive/2024","uid":41})",
         sync_op_type_of(move), move},
        {payload_text(copy),
         R"({"message_id":9,"op":"copy_message","source_remote":"INBOX","target_folder_id":7,)"
         R"("target_remote":"Work","uid":41})",
         sync_op_type_of(copy), copy},
        {payload_text(folder),
         R"({"folder_id":7,"op":"create_folder","remote_name":"Archive/2024"})",
         sync_op_type_of(folder), folder},
    };
    for (const Case& c : cases) {
        // Compared as a string, not as parsed JSON, so member order and spacing count too.
        EXPECT_EQ(c.text, c.expected);
        EXPECT_EQ(read_sync_op_payload(c.type, c.text), c.read) << c.text;
    }
    EXPECT_EQ(sync_op_type_of(flags), SyncOpType::Flags);
    EXPECT_EQ(sync_op_type_of(move), SyncOpType::Move);
    // A copy and a folder creation share this type, which is why the reader needs the "op" member
    // to tell them apart.
    EXPECT_EQ(sync_op_type_of(copy), SyncOpType::Append);
    EXPECT_EQ(sync_op_type_of(folder), SyncOpType::Append);
    // A remote name that is not UTF-8 is stored, not thrown over.
    EXPECT_EQ(payload_text(CreateFolderPayload{1, std::string("a\xff")}),
              "{\"folder_id\":1,\"op\":\"create_folder\",\"remote_name\":\"a\xEF\xBF\xBD\"}");
}

TEST(SyncOpPayloadTest, ReadsDamagedAndOlderRowsAsFarAsTheyGo) {
    // 18446744073709551615 does not fit a signed 64-bit integer; the reader must report it as
    // absent instead of wrapping it to -1.
    const auto big = std::to_string(std::numeric_limits<std::uint64_t>::max());
    struct Case {
        SyncOpType type;
        std::string text;
        SyncOpPayload read;
    };
    // Together the rows fix a precedence: a move or copy name wins over the row's type, then a
    // Flags row is a flag change even if it names create_folder, and an Append row is a folder
    // creation only by that name. A negative uid such as -3 is kept.
    const Case cases[] = {
        // A flag change queued without a name of its own is a flag change
        // whatever it holds; members of another type or out of range are
        // absent.
        {SyncOpType::Flags, "not json", FlagsPayload{}},
        {SyncOpType::Flags, "[1,2]", FlagsPayload{}},
        {SyncOpType::Flags, R"({"flags":"5","folder_id":2.5,"uid":-3,"uidvalidity":)" + big + "}",
         FlagsPayload{std::nullopt, std::nullopt, -3, std::nullopt}},
        {SyncOpType::Flags, R"({"op":"create_folder","uid":1})",
         FlagsPayload{std::nullopt, std::nullopt, 1, std::nullopt}},
        // A move or a copy is one whichever type its row was queued as.
        {SyncOpType::Flags, R"({"op":"move_message","uid":8})",
         TransferPayload{.is_move = true, .uid = 8}},
        {SyncOpType::Delete, R"({"op":"copy_message","source_remote":""})",
         TransferPayload{.is_move = false, .source_remote = ""}},
        {SyncOpType::Append, R"({"op":"create_folder"})", CreateFolderPayload{}},
        {SyncOpType::Append, R"({"op":"create_folder","remote_name":5,"folder_id":3})",
         CreateFolderPayload{3, std::nullopt}},
        {SyncOpType::Append, R"({"op":"rename_folder"})", UnknownPayload{}},
        {SyncOpType::Move, R"({"message_id":1})", UnknownPayload{}},
        {SyncOpType::Move, "", UnknownPayload{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_sync_op_payload(c.type, c.text), c.read) << c.text;
}

class QueueSyncOpTest : public MessageStoreTest {};

TEST_F(QueueSyncOpTest, QueuesEachPayloadAsItsTypeAndAFolderBatchAsOneChangeARow) {
    const std::int64_t copied = insert(message());
    // The payload's own message_id stays unset here; the row's message id comes from the separate
    // argument.
    ASSERT_TRUE(queue_sync_op(db(), account_, inbox_, copied, TransferPayload{.is_move = false}));
    auto ops = list_pending_sync_ops(db(), account_);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u);
    EXPECT_EQ(ops->front().op_type, SyncOpType::Append);
    EXPECT_EQ(ops->front().folder_id, inbox_);
    EXPECT_EQ(ops->front().message_id, copied);
    // Empties the queue so that the count of two below covers the batch alone.
    ASSERT_TRUE(db().execute("DELETE FROM sync_op"));

    // The batch writes the text payload_text writes for each row it takes:
    // live rows with a place on the server, within the ids asked.
    NewMessage seen = message();
    seen.flags = kFlagSeen;
    const std::int64_t first = insert(seen);
    const std::int64_t second = insert(message());
    NewMessage local = message();
    // This row's id lies inside the requested range, so only the zero uidvalidity keeps it out.
    local.uidvalidity = 0;
    insert(local);
    const std::int64_t outside = insert(message());
    // With ids 1 to 5 given out in order, this passes 1 and 4: the copied message at 1 stays out,
    // so the lower bound is exclusive, and the one at 5 lies past the upper.
    ASSERT_TRUE(queue_folder_flag_changes(db(), account_, inbox_, first - 1, outside - 1));
    ops = list_pending_sync_ops(db(), account_);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 2u);
    const std::int64_t expected_ids[] = {first, second};
    for (std::size_t i = 0; i < 2; ++i) {
        const SyncOp& op = (*ops)[i];
        // The expected text is built from the stored row, so it follows whatever uid and flags the
        // message really has; only the first was given kFlagSeen here.
        auto row = get_message_record(db(), expected_ids[i]);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(op.op_type, SyncOpType::Flags);
        EXPECT_EQ(op.folder_id, inbox_);
        EXPECT_EQ(op.message_id, expected_ids[i]);
        EXPECT_EQ(op.payload_json, payload_text(FlagsPayload{(*row)->flags, inbox_, (*row)->uid,
                                                             (*row)->uidvalidity}));
    }
}

} // namespace
} // namespace test
} // namespace orvan::store
