/*
 * Keeps queued server operations as rows of sync_op and loads them back. A new row starts as
 * pending with no attempts, the list functions return rows in id order, and update_sync_op_state
 * records what became of one. Types and states are stored as words, so each pair of text and parse
 * functions has to stay in step. The order key ranks an operation by its kind, which for rows
 * other than flags means reading the payload.
 */
#include "store/sync_ops.hpp"

#include "common/time.hpp"
#include "common/try.hpp"
#include "store/sync_op_payload.hpp"

#include <algorithm>
#include <variant>

namespace orvan::store {

// These words are the stored form; the bulk insert of flag changes also spells out 'flags' in its
// own SQL.
std::string_view sync_op_type_text(SyncOpType type) {
    switch (type) {
    case SyncOpType::Flags:
        return "flags";
    case SyncOpType::Move:
        return "move";
    case SyncOpType::Delete:
        return "delete";
    case SyncOpType::Append:
        return "append";
    }
    // Reached only by a value that matches none of the cases.
    return "flags";
}

// Unrecognised text gives Flags without an error.
SyncOpType parse_sync_op_type(std::string_view text) {
    if (text == "move")
        return SyncOpType::Move;
    if (text == "delete")
        return SyncOpType::Delete;
    if (text == "append")
        return SyncOpType::Append;
    return SyncOpType::Flags;
}

// list_pending_sync_ops names two of these words in its SQL, so renaming one means changing that
// query too.
std::string_view sync_op_state_text(SyncOpState state) {
    switch (state) {
    case SyncOpState::Pending:
        return "pending";
    case SyncOpState::InFlight:
        return "in_flight";
    case SyncOpState::Done:
        return "done";
    case SyncOpState::Failed:
        return "failed";
    case SyncOpState::Conflict:
        return "conflict";
    }
    return "pending";
}

SyncOpState parse_sync_op_state(std::string_view text) {
    if (text == "in_flight")
        return SyncOpState::InFlight;
    if (text == "done")
        return SyncOpState::Done;
    if (text == "failed")
        return SyncOpState::Failed;
    if (text == "conflict")
        return SyncOpState::Conflict;
    // Unknown text also ends here, yet list_pending_sync_ops compares the stored word itself and
    // does not return such a row.
    return SyncOpState::Pending;
}

StoreResult<std::int64_t> insert_sync_op(Database& db, std::int64_t account_id,
                                         std::optional<std::int64_t> folder_id,
                                         std::optional<std::int64_t> message_id, SyncOpType type,
                                         std::string_view payload_json) {
    TRY(db.execute("INSERT INTO sync_op(account_id, folder_id, message_id, op_type, "
                   "payload_json, state, attempts, created_at) "
                   "VALUES (?1,?2,?3,?4,?5,'pending',0,?6)",
                   account_id, folder_id, message_id, sync_op_type_text(type), payload_json,
                   now_unix_ms()));
    // The rowid is that of the connection's latest insert, so no other insert may come between.
    return db.last_insert_rowid();
}

namespace {

// Columns are read by position, so both SELECT lists below must keep this order. The first column
// that fails to read ends the row with its error.
DbResult<SyncOp> read_sync_op(Statement& s) {
    SyncOp op;
    op.id = TRY(s.int64(0));
    op.account_id = TRY(s.int64(1));
    op.folder_id = TRY(s.opt_int64(2));
    op.message_id = TRY(s.opt_int64(3));
    op.op_type = parse_sync_op_type(TRY(s.text(4)));
    op.payload_json = TRY(s.text(5));
    op.state = parse_sync_op_state(TRY(s.text(6)));
    op.attempts = TRY(s.int64(7));
    op.created_at = TRY(s.int64(8));
    op.applied_at = TRY(s.opt_int64(9));
    return op;
}

} // namespace

// In-flight rows count as unfinished and stay listed until their state changes. The oldest come
// first, so rows beyond the limit appear once earlier ones leave these two states.
StoreResult<std::vector<SyncOp>> list_pending_sync_ops(Database& db, std::int64_t account_id) {
    return TRY(db.query_list("SELECT id, account_id, folder_id, message_id, op_type, "
                             "payload_json, state, attempts, created_at, applied_at "
                             "FROM sync_op WHERE account_id = ?1 AND state IN "
                             "('pending','in_flight') ORDER BY id LIMIT ?2",
                             read_sync_op, account_id, kPendingSyncOpsLimit));
}

// Rows of every state are returned, finished and failed ones included, and there is no limit. The
// row before_id itself is left out.
StoreResult<std::vector<SyncOp>> list_earlier_sync_ops_of_message(Database& db,
                                                                  std::int64_t account_id,
                                                                  std::int64_t message_id,
                                                                  std::int64_t before_id) {
    return TRY(db.query_list("SELECT id, account_id, folder_id, message_id, op_type, "
                             "payload_json, state, attempts, created_at, applied_at "
                             "FROM sync_op WHERE account_id = ?1 AND message_id = ?2 AND id < ?3 "
                             "ORDER BY id",
                             read_sync_op, account_id, message_id, before_id));
}

// All three columns are overwritten: attempts is the new total, not an increment. An id without a
// row changes nothing and still succeeds.
StoreResult<void> update_sync_op_state(Database& db, std::int64_t id, SyncOpState state,
                                       std::int64_t attempts,
                                       std::optional<std::int64_t> applied_at) {
    TRY(db.execute("UPDATE sync_op SET state=?2, attempts=?3, applied_at=?4 WHERE id=?1", id,
                   sync_op_state_text(state), attempts, applied_at));
    return {};
}

SyncOpOrderKey sync_op_order_key(const SyncOp& op) {
    // The type alone decides here, so the payload is not parsed.
    if (op.op_type == SyncOpType::Flags)
        return {2, 0, op.id};
    const SyncOpPayload payload = read_sync_op_payload(op);
    if (const auto* folder = std::get_if<CreateFolderPayload>(&payload)) {
        std::uint64_t depth = 0;
        // Counts path levels, so a parent gets a smaller number than its child: "Work" gives 1 and
        // "Work/2024" gives 2. Without a name the depth stays 0.
        if (const auto& path = folder->remote_name)
            depth = 1 + std::uint64_t(std::count(path->begin(), path->end(), '/'));
        return {0, depth, op.id};
    }
    if (std::holds_alternative<TransferPayload>(payload))
        return {1, 0, op.id};
    // Payloads of no known kind get the highest rank, such as a delete row whose op names nothing
    // known.
    return {3, 0, op.id};
}

} // namespace orvan::store
