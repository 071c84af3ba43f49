#pragma once

// The payload of each kind of queued server operation: one struct, one
// writer and one reader. The JSON keys are those of the rows already stored
// and stay so, or rows queued by an older version would no longer replay. A
// row may also come from a damaged store: the reader takes a member that is
// missing or of another type as absent, and a text that is no JSON object as
// one without members, and leaves it to the replay to refuse what it needs.

#include "store/database.hpp"
#include "store/error.hpp"
#include "store/sync_ops.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvan::store {

// A change of a message's flags. The message is named by the folder, UID and
// UIDVALIDITY its row had when the change was made. Queued as "flags".
struct FlagsPayload {
    std::optional<std::int64_t> flags = std::nullopt;
    std::optional<std::int64_t> folder_id = std::nullopt;
    std::optional<std::int64_t> uid = std::nullopt;
    std::optional<std::int64_t> uidvalidity = std::nullopt;
};

// A move ("move_message", queued as "move") or a copy ("copy_message",
// queued as "append") of a message, by its UID in the source folder.
struct TransferPayload {
    bool is_move = true;
    std::optional<std::int64_t> message_id = std::nullopt;
    std::optional<std::string> source_remote = std::nullopt;
    std::optional<std::int64_t> target_folder_id = std::nullopt;
    std::optional<std::string> target_remote = std::nullopt;
    std::optional<std::int64_t> uid = std::nullopt;
};

// A folder made here before the server had it ("create_folder", queued as
// "append").
struct CreateFolderPayload {
    std::optional<std::int64_t> folder_id = std::nullopt;
    std::optional<std::string> remote_name = std::nullopt;
};

// A row that no replay exists for.
struct UnknownPayload {};

using SyncOpPayload =
    std::variant<UnknownPayload, FlagsPayload, TransferPayload, CreateFolderPayload>;

// The stored text: members in byte order of their keys, absent ones left out.
std::string payload_text(const FlagsPayload& payload);
std::string payload_text(const TransferPayload& payload);
std::string payload_text(const CreateFolderPayload& payload);

// The type of the row each is queued as.
SyncOpType sync_op_type_of(const FlagsPayload& payload);
SyncOpType sync_op_type_of(const TransferPayload& payload);
SyncOpType sync_op_type_of(const CreateFolderPayload& payload);

// What a row holds. A row queued as "flags" is a flag change unless its "op"
// names a move or a copy; any other row is what its "op" names.
SyncOpPayload read_sync_op_payload(SyncOpType type, std::string_view text);
SyncOpPayload read_sync_op_payload(const SyncOp& op);

// Queues the operation as a pending row of its own type.
template <class Payload>
StoreResult<std::int64_t>
queue_sync_op(Database& db, std::int64_t account_id, std::optional<std::int64_t> folder_id,
              std::optional<std::int64_t> message_id, const Payload& payload) {
    return insert_sync_op(db, account_id, folder_id, message_id, sync_op_type_of(payload),
                          payload_text(payload));
}

// Queues the flag change of each live message of the folder with a place on
// the server and a row id in (after, last], as it stands now: the flags,
// folder, UID and UIDVALIDITY of its row.
StoreResult<void> queue_folder_flag_changes(Database& db, std::int64_t account_id,
                                            std::int64_t folder_id, std::int64_t after,
                                            std::int64_t last);

} // namespace orvan::store
