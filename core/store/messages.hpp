#pragma once

// Message rows as the layers above read them back, and the updates that keep
// their derived data (index text, snippet, thread counters) in step.

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

enum class FetchState { HeaderOnly, Full };

std::string_view fetch_state_text(FetchState state);
// Exact and case-sensitive; anything else reads as HeaderOnly.
FetchState parse_fetch_state(std::string_view text);

// MessageFlags bits.
inline constexpr std::int64_t kFlagSeen = 1;
inline constexpr std::int64_t kFlagAnswered = 2;
inline constexpr std::int64_t kFlagFlagged = 4;
inline constexpr std::int64_t kFlagDeleted = 8;
inline constexpr std::int64_t kFlagDraft = 16;
inline constexpr std::int64_t kFlagForwarded = 32;

struct MessageRecord {
    std::int64_t id = 0;
    std::string uuid;
    std::int64_t account_id = 0;
    std::int64_t folder_id = 0;
    std::int64_t uid = 0;
    std::int64_t uidvalidity = 0;
    std::optional<std::int64_t> modseq;
    std::string message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> refs;
    std::optional<std::string> subject;
    std::string from_text;
    std::string recipients;
    std::string body_text;
    std::string snippet_text;
    std::string fts_tokens;
    std::optional<std::string> from_json;
    std::optional<std::string> to_json;
    std::optional<std::string> cc_json;
    std::optional<std::string> bcc_json;
    std::optional<std::string> reply_to_json;
    std::optional<std::int64_t> sent_at;
    std::int64_t received_at = 0;
    std::int64_t size = 0;
    std::int64_t flags = 0;
    bool has_attachments = false;
    std::optional<std::string> body_html_ref;
    std::optional<std::string> raw_ref;
    std::int64_t thread_id = 0;
    FetchState fetch_state = FetchState::HeaderOnly;
    std::int64_t risk_flags = 0;
    std::optional<std::string> auth_results;
    std::optional<std::int64_t> flags_changed_at;
    bool orphaned = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// The message columns in MessageRecord order.
inline constexpr std::string_view kMessageColumns =
    "id, uuid, account_id, folder_id, uid, uidvalidity, modseq, message_id, in_reply_to, refs, "
    "subject, from_text, recipients, body_text, snippet_text, fts_tokens, from_json, to_json, "
    "cc_json, bcc_json, reply_to_json, sent_at, received_at, size, flags, has_attachments, "
    "body_html_ref, raw_ref, thread_id, fetch_state, risk_flags, auth_results, "
    "flags_changed_at, orphaned, created_at, updated_at";

// Reads the current row of a statement that selected kMessageColumns.
DbResult<MessageRecord> read_message_record(const Statement& s);

// The row with that id, orphaned or not; absent when there is none.
StoreResult<std::optional<MessageRecord>> get_message_record(Database& db, std::int64_t id);
// Live messages of a folder, newest first (ties: higher UID first).
StoreResult<std::vector<MessageRecord>> list_messages_of_folder(Database& db,
                                                                std::int64_t folder_id,
                                                                std::int64_t offset,
                                                                std::int64_t limit);
// Live messages of a thread, oldest first (ties: lower UID first).
StoreResult<std::vector<MessageRecord>> list_messages_of_thread(Database& db,
                                                                std::int64_t thread_id,
                                                                std::int64_t offset,
                                                                std::int64_t limit);

// Replaces the body whole and recomputes the snippet and index text; the row
// becomes "full".
StoreResult<void> store_message_body(Database& db, std::int64_t id, std::string_view body);
// The stored body text; absent when there is no such row.
StoreResult<std::optional<std::string>> get_message_body_text(Database& db, std::int64_t id);
// The live, fully fetched messages whose body of at least `min_bytes` bytes
// `keep` accepts, by id. The bodies are read one at a time and not kept.
StoreResult<std::vector<std::int64_t>>
list_full_bodies_where(Database& db, std::int64_t min_bytes,
                       const std::function<bool(std::string_view)>& keep);
// The highest id among the next at most `limit` live messages of the folder
// with an id above `after`; absent when there are none.
StoreResult<std::optional<std::int64_t>> last_message_id_of_batch(Database& db,
                                                                  std::int64_t folder_id,
                                                                  std::int64_t after,
                                                                  std::int64_t limit);
// The id the next message row will get at the earliest.
StoreResult<std::int64_t> next_message_id(Database& db);

// The ids a reply to the message refers to.
struct MessageThreadIds {
    std::string message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> refs; // JSON array
};
StoreResult<std::optional<MessageThreadIds>> get_message_thread_ids(Database& db, std::int64_t id);

// Single columns set after the row was stored.
StoreResult<void> set_message_has_attachments(Database& db, std::int64_t id);
StoreResult<void> set_message_body_html_ref(Database& db, std::int64_t id, std::string_view ref);
StoreResult<void> set_message_raw_ref(Database& db, std::int64_t id, std::string_view ref);
// Answers the number of rows changed (0 or 1) and refreshes the thread.
StoreResult<std::int64_t> update_message_flags(Database& db, std::int64_t id, std::int64_t flags);
StoreResult<std::int64_t> mark_folder_messages_read(Database& db, std::int64_t folder_id);
StoreResult<std::int64_t> mark_folder_messages_unread(Database& db, std::int64_t folder_id);
StoreResult<void> set_message_uid(Database& db, std::int64_t id, std::int64_t uid);
// The message's UID together with the UIDVALIDITY it belongs to, as a server
// answers for a message it has just moved.
StoreResult<void> set_message_uid_and_validity(Database& db, std::int64_t id,
                                               std::int64_t uidvalidity, std::int64_t uid);
StoreResult<void> update_message_folder(Database& db, std::int64_t id, std::int64_t folder_id);
// Folder and UID change together or not at all.
StoreResult<void> move_message_with_uid(Database& db, std::int64_t id, std::int64_t folder_id,
                                        std::int64_t uid);
// Folder, UIDVALIDITY and UID in one statement, so that the row never
// passes through a place (folder, UID, UIDVALIDITY) that another row holds.
StoreResult<void> place_message(Database& db, std::int64_t id, std::int64_t folder_id,
                                std::int64_t uidvalidity, std::int64_t uid);
// Whether a row other than `except_id`, live or orphaned, holds that UID of
// the folder under that UIDVALIDITY.
StoreResult<bool> folder_uid_taken(Database& db, std::int64_t folder_id, std::int64_t uidvalidity,
                                   std::int64_t uid, std::int64_t except_id);
// A row that no longer stands for a message on the server: it becomes
// orphaned in `folder_id` and its thread's counters are refreshed.
StoreResult<void> orphan_message(Database& db, std::int64_t id, std::int64_t folder_id);

// Live rows of the folder, other than the row `source_id`, that carry the
// source's Message-ID, subject, time and size: what a copy of the source
// stored there looks like. Newest row first.
StoreResult<std::vector<MessageRecord>> list_copies_of_message(Database& db, std::int64_t folder_id,
                                                               std::int64_t source_id);
// A row that stands for no message on the server and must never be taken
// for one: it becomes orphaned in its folder and gives up its UID for one no
// server hands out (the negated row id), so that the message the server
// keeps under that UID can still be stored there.
StoreResult<void> retire_message(Database& db, std::int64_t id);

// A row that stands for a message on the server whose UID in the row's folder
// is not known yet (a move or copy the server did not report the new UID
// of). It keeps the UIDVALIDITY it had and holds the negated row id as its
// UID, a value no server hands out, so that no UID is ever made up for it:
// the folder's next synchronisation gives it the UID under which the server
// keeps the message (see place_unplaced_message), and server operations on
// it wait until then. Imports differ by their UIDVALIDITY of 0.
constexpr bool is_unplaced_message(std::int64_t uid, std::int64_t uidvalidity) {
    return uid <= 0 && uidvalidity > 0;
}
// The row goes to `folder_id` without a UID there (live, not orphaned).
StoreResult<void> unplace_message(Database& db, std::int64_t id, std::int64_t folder_id);
// The live unplaced row of the folder that carries this Message-ID, oldest
// first, when there is one: the row a synchronisation takes for the server
// message it has just found there.
StoreResult<std::optional<std::int64_t>> find_unplaced_message(Database& db, std::int64_t folder_id,
                                                               std::string_view message_id);
// Whether the folder holds any such row: a sync storing many messages asks
// once instead of once per message.
StoreResult<bool> folder_has_unplaced_messages(Database& db, std::int64_t folder_id);

} // namespace orvan::store
