#pragma once

// Changes made locally and replayed against the server at the next
// synchronisation of the account.

#include "store/database.hpp"
#include "store/error.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

enum class SyncOpType { Flags, Move, Delete, Append };
enum class SyncOpState { Pending, InFlight, Done, Failed, Conflict };

std::string_view sync_op_type_text(SyncOpType type);
// Exact and case-sensitive; anything unknown reads as flags.
SyncOpType parse_sync_op_type(std::string_view text);
std::string_view sync_op_state_text(SyncOpState state);
// Exact; anything unknown reads as pending.
SyncOpState parse_sync_op_state(std::string_view text);

struct SyncOp {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::optional<std::int64_t> folder_id;
    std::optional<std::int64_t> message_id;
    SyncOpType op_type = SyncOpType::Flags;
    std::string payload_json;
    SyncOpState state = SyncOpState::Pending;
    std::int64_t attempts = 0;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> applied_at;
};

// Replay order: folder creations (parents first), then moves and copies, then
// flag changes, then the rest; ties by id.
struct SyncOpOrderKey {
    std::uint8_t rank = 0;
    std::uint64_t depth = 0;
    std::int64_t id = 0;
    auto operator<=>(const SyncOpOrderKey&) const = default;
};

inline constexpr std::int64_t kPendingSyncOpsLimit = 500;

StoreResult<std::int64_t> insert_sync_op(Database& db, std::int64_t account_id,
                                         std::optional<std::int64_t> folder_id,
                                         std::optional<std::int64_t> message_id, SyncOpType type,
                                         std::string_view payload_json);

// The account's pending and in-flight operations, oldest first, at most 500.
StoreResult<std::vector<SyncOp>> list_pending_sync_ops(Database& db, std::int64_t account_id);

// The account's operations of every state that name the message in their
// message_id column and were queued before the operation `before_id`,
// oldest first.
StoreResult<std::vector<SyncOp>> list_earlier_sync_ops_of_message(Database& db,
                                                                  std::int64_t account_id,
                                                                  std::int64_t message_id,
                                                                  std::int64_t before_id);

StoreResult<void> update_sync_op_state(Database& db, std::int64_t id, SyncOpState state,
                                       std::int64_t attempts,
                                       std::optional<std::int64_t> applied_at);

SyncOpOrderKey sync_op_order_key(const SyncOp& op);

} // namespace orvan::store
