#pragma once

// Adding a message to a folder from the bytes of an .eml file.

#include "store/database.hpp"
#include "store/error.hpp"
#include "store/threading.hpp"

#include <cstdint>
#include <string_view>

namespace orvan::store {

// Imported messages exist only here, never on a server. They carry
// UIDVALIDITY 0 and negative UIDs, unique within the account: values that no
// server can hand out (both are non-zero 32-bit unsigned numbers in IMAP), so
// an import can never be taken for, nor replace, a server message, and an
// IMAP command built from such a UID is refused by the server instead of
// reaching a real message.
inline constexpr std::int64_t kLocalUidValidity = 0;

// Whether a message row is a local import rather than a copy of server mail.
// The synchronisation engine must not send server operations for such rows.
constexpr bool is_local_message(std::int64_t uid, std::int64_t uidvalidity) {
    return uid <= 0 || uidvalidity <= 0;
}

// The UID for a new local message of the account: one below the lowest
// local UID it holds (so -1 for the first), never used before in the
// account. Callers take it and store the message under one lock hold.
StoreResult<std::int64_t> next_local_uid(Database& db, std::int64_t account_id);

// Its query ("uid <= 0" as the partial index idx_message_local_uid is
// written, so that the index serves it).
inline constexpr const char* kNextLocalUidSql =
    "SELECT COALESCE(MIN(uid), 0) - 1 FROM message WHERE account_id = ?1 AND uid <= 0";

// The message row an .eml file gives, without its uuid, account, folder and
// UID, which only the database can hand out. An mbox "From " line before the
// message is no part of it (mail::without_mbox_from_line), nor of its size.
// The Date is both the time it was sent and, when it has one, the time it
// arrived. Bytes that are not a message are a Config error
// "EML 解析失败（非合法 RFC822）".
StoreResult<NewMessage> read_eml_message(std::string_view raw);

// Parses the file, stores it as a read text message (no HTML body, raw source
// or attachment rows) and threads it. Answers the message id. Bytes that are
// not a message are a Config error "EML 解析失败（非合法 RFC822）".
StoreResult<std::int64_t> import_eml_message(Database& db, std::int64_t account_id,
                                             std::int64_t folder_id, std::string_view raw);

} // namespace orvan::store
