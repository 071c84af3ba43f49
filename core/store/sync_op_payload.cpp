/*
 * Turns queued server operations into the JSON text stored in sync_op rows and reads such text
 * back as typed payloads. Writers and readers share one set of key constants, so a member is found
 * again under the key it was written with. A gap survives the round trip, since an absent member
 * is not written and a missing one reads as absent. The bulk function at the end bypasses the C++
 * writer and builds its flag payloads inside SQLite, so a change to the flags layout has to be
 * made in both places.
 */
#include "store/sync_op_payload.hpp"

#include "common/time.hpp"
#include "common/try.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace orvan::store {

namespace {

using nlohmann::json;

// The keys of the stored rows.
constexpr const char* kOp = "op";
constexpr const char* kFlags = "flags";
constexpr const char* kFolderId = "folder_id";
constexpr const char* kUid = "uid";
constexpr const char* kUidValidity = "uidvalidity";
constexpr const char* kMessageId = "message_id";
constexpr const char* kSourceRemote = "source_remote";
constexpr const char* kTargetFolderId = "target_folder_id";
constexpr const char* kTargetRemote = "target_remote";
constexpr const char* kRemoteName = "remote_name";

constexpr std::string_view kMoveMessage = "move_message";
constexpr std::string_view kCopyMessage = "copy_message";
constexpr std::string_view kCreateFolder = "create_folder";

// An absent value leaves no key at all instead of a null.
template <class T> void put(json& out, const char* key, const std::optional<T>& value) {
    if (value)
        out[key] = *value;
}

// The plain json type keeps its members in byte order of their keys.
std::string dump(const json& out) {
    // Compact output. Invalid UTF-8 in a string becomes U+FFFD, where the strict handler would
    // throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> read_string(const json& payload, const char* key) {
    if (!payload.is_object())
        return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A JSON integer that fits a signed 64-bit value; anything else is absent.
std::optional<std::int64_t> read_int(const json& payload, const char* key) {
    if (!payload.is_object())
        return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end())
        return std::nullopt;
    // This test comes first because is_number_integer is also true for unsigned values.
    // 9223372036854775807 passes, while 9223372036854775808 is absent instead of wrapping to a
    // negative number.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    // Negative integers arrive here. A number such as 5.0 is a float to the parser and ends as
    // absent.
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

// The values fill the struct by position and share one type, so the compiler would not notice two
// of them swapped.
FlagsPayload read_flags(const json& payload) {
    return {read_int(payload, kFlags), read_int(payload, kFolderId), read_int(payload, kUid),
            read_int(payload, kUidValidity)};
}

TransferPayload read_transfer(const json& payload, bool is_move) {
    return {is_move,
            read_int(payload, kMessageId),
            read_string(payload, kSourceRemote),
            read_int(payload, kTargetFolderId),
            read_string(payload, kTargetRemote),
            read_int(payload, kUid)};
}

} // namespace

std::string payload_text(const FlagsPayload& payload) {
    json out = json::object();
    put(out, kFlags, payload.flags);
    put(out, kFolderId, payload.folder_id);
    put(out, kUid, payload.uid);
    put(out, kUidValidity, payload.uidvalidity);
    return dump(out);
}

std::string payload_text(const TransferPayload& payload) {
    json out = json::object();
    // The op is needed to read the row back: a copy and a folder creation are both queued as
    // append.
    out[kOp] = payload.is_move ? kMoveMessage : kCopyMessage;
    put(out, kMessageId, payload.message_id);
    put(out, kSourceRemote, payload.source_remote);
    put(out, kTargetFolderId, payload.target_folder_id);
    put(out, kTargetRemote, payload.target_remote);
    put(out, kUid, payload.uid);
    return dump(out);
}

std::string payload_text(const CreateFolderPayload& payload) {
    json out = json::object();
    out[kOp] = kCreateFolder;
    put(out, kFolderId, payload.folder_id);
    put(out, kRemoteName, payload.remote_name);
    return dump(out);
}

SyncOpType sync_op_type_of(const FlagsPayload&) {
    return SyncOpType::Flags;
}

SyncOpType sync_op_type_of(const TransferPayload& payload) {
    return payload.is_move ? SyncOpType::Move : SyncOpType::Append;
}

SyncOpType sync_op_type_of(const CreateFolderPayload&) {
    return SyncOpType::Append;
}

SyncOpPayload read_sync_op_payload(SyncOpType type, std::string_view text) {
    // With exceptions off, malformed text gives a discarded value. It is replaced by null, in
    // which the readers find no members.
    json payload = json::parse(text, nullptr, false);
    if (payload.is_discarded())
        payload = nullptr;
    const auto op = read_string(payload, kOp);
    // An absent op equals neither name, so such a row falls through to the tests on its type.
    if (op == kMoveMessage || op == kCopyMessage)
        return read_transfer(payload, op == kMoveMessage);
    // Tested before the folder creation, so a flags row naming create_folder still reads as a flag
    // change.
    if (type == SyncOpType::Flags)
        return read_flags(payload);
    if (op == kCreateFolder)
        return CreateFolderPayload{read_int(payload, kFolderId), read_string(payload, kRemoteName)};
    return UnknownPayload{};
}

SyncOpPayload read_sync_op_payload(const SyncOp& op) {
    return read_sync_op_payload(op.op_type, op.payload_json);
}

StoreResult<void> queue_folder_flag_changes(Database& db, std::int64_t account_id,
                                            std::int64_t folder_id, std::int64_t after,
                                            std::int64_t last) {
    // The same members payload_text(FlagsPayload) writes, in the same order.
    static const std::string sql = [] {
        std::string text = "INSERT INTO sync_op(account_id, folder_id, message_id, op_type, "
                           "payload_json, state, attempts, created_at) SELECT ?1, ?2, id, "
                           "'flags', json_object('";
        // SQLite's json_object keeps the order of its arguments, so the keys are listed here
        // already sorted. Flags 1, folder 7, UID 42 and UIDVALIDITY 9 give
        // {"flags":1,"folder_id":7,"uid":42,"uidvalidity":9}.
        for (const char* piece : {kFlags, "', flags, '", kFolderId, "', folder_id, '", kUid,
                                  "', uid, '", kUidValidity, "', uidvalidity)"})
            text += piece;
        // The lower bound is exclusive and the upper inclusive, so ranges can be chained: (100,
        // 200] followed by (200, 300] takes message 200 once. The uid and uidvalidity tests also
        // drop rows where either is NULL.
        text += ", 'pending', 0, ?5 FROM message WHERE folder_id = ?2 AND orphaned = 0 AND "
                "id > ?3 AND id <= ?4 AND uid > 0 AND uidvalidity > 0 ORDER BY id";
        return text;
    }();
    TRY(db.execute(sql, account_id, folder_id, after, last, now_unix_ms()));
    return {};
}

} // namespace orvan::store
