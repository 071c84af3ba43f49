#include "store/query_indexes.hpp"

#include "common/try.hpp"

#include <array>

namespace orvan::store {

namespace {

constexpr std::array<std::string_view, 11> kNames = {
    "idx_thread_subject",    "idx_thread_list_order",   "idx_message_thread_live",
    "idx_message_live_time", "idx_message_search_key",  "idx_message_raw_ref",
    "idx_message_html_ref",  "idx_attachment_blob_ref", "idx_message_local_uid",
    "idx_message_unread",    "idx_message_deleted",
};

// Subject fallback of threading: one seek instead of a walk over every
// thread of the account.
constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_thread_subject ON thread(account_id, norm_subject, last_at);"
    // The thread list's order, so a page is read without sorting every thread.
    "CREATE INDEX IF NOT EXISTS idx_thread_list_order ON thread(account_id, is_pinned, last_at);"
    // A thread's live messages with time, folder and flags: the thread
    // counters and the message shown on a thread line come from the index
    // alone, never from rows that carry whole bodies.
    "CREATE INDEX IF NOT EXISTS idx_message_thread_live ON message(thread_id, orphaned, "
    "received_at, folder_id, flags);"
    // Live messages newest first with their thread: search walks it against
    // the set of full-text hits instead of reading every hit's row.
    "CREATE INDEX IF NOT EXISTS idx_message_live_time ON message(orphaned, received_at, "
    "thread_id);"
    // The same order key by message id: search reads it for a few thousand
    // full-text or attachment-name hits without touching their rows, whose
    // bodies put those columns on overflow pages.
    "CREATE INDEX IF NOT EXISTS idx_message_search_key ON message(id, orphaned, received_at, "
    "thread_id);"
    // Whether a row still names a blob file, asked once per file before it is
    // removed: without these, each question read the whole message table.
    // Only rows that name one are in them: most messages have no HTML body
    // and no raw source stored, and each insert then skips both.
    "CREATE INDEX IF NOT EXISTS idx_message_raw_ref ON message(raw_ref) "
    "WHERE raw_ref IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_message_html_ref ON message(body_html_ref) "
    "WHERE body_html_ref IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_attachment_blob_ref ON attachment(blob_ref);"
    // The lowest local UID of an account (next_local_uid), one seek instead of
    // a read of every row of the account. Server mail has positive UIDs and
    // stays out of it, so a synchronisation's inserts do not pay for it.
    "CREATE INDEX IF NOT EXISTS idx_message_local_uid ON message(account_id, uid) "
    "WHERE uid <= 0;"
    // The unread live messages of an account, folder by folder: the folder
    // pane's badges are counted from it alone. Without it each count read
    // the whole message table, bodies and all, which the pane asks for at
    // start and on every opened folder, before that folder's threads. Read
    // mail stays out of it, so it holds only what the badges count.
    "CREATE INDEX IF NOT EXISTS idx_message_unread ON message(account_id, folder_id, orphaned, "
    "flags) WHERE orphaned = 0 AND (flags & 1) = 0;"
    // The live messages marked deleted: the trash view finds the threads
    // deleted outside the trash folder from it, a page at a time, instead of
    // reading every thread of the account. Only marked mail is in it.
    "CREATE INDEX IF NOT EXISTS idx_message_deleted ON message(account_id, thread_id) "
    "WHERE orphaned = 0 AND (flags & 8) != 0;";

} // namespace

std::span<const std::string_view> query_index_names() {
    return kNames;
}

StoreResult<void> ensure_query_indexes(Database& db) {
    TRY(db.exec(std::string(kIndexes)));
    return {};
}

} // namespace orvan::store
