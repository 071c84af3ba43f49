#pragma once

// The conversation list of an account or of one folder, a page at a time.

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::store {

// One line of the thread list or of search results.
struct ThreadSummary {
    std::int64_t thread_id = 0;
    std::int64_t account_id = 0;
    std::int64_t last_message_id = 0; // 0: no live message is shown
    std::optional<std::string> subject;
    std::string from_text;
    std::string snippet;
    std::int64_t last_at = 0; // of the whole thread
    std::int64_t unread_count = 0;
    std::int64_t message_count = 0;
    bool is_pinned = false;
    bool is_muted = false;
    std::int64_t flags = 0;
    bool has_attachments = false;
    std::int64_t total_size = 0; // body bytes plus attachment sizes of the shown message
};

// Pinned threads first, then by the thread's last activity, newest first.
// With a folder, only threads with a live message in it, each showing its
// newest live message there.
StoreResult<std::vector<ThreadSummary>> list_thread_summaries(Database& db, std::int64_t account_id,
                                                              std::optional<std::int64_t> folder_id,
                                                              std::int64_t offset,
                                                              std::int64_t limit);

// The number of threads list_thread_summaries pages through.
StoreResult<std::int64_t> count_threads(Database& db, std::int64_t account_id,
                                        std::optional<std::int64_t> folder_id);

// The trash view of an account: the threads with a live message in the
// trash folder, and the threads whose newest live message carries the
// deleted flag in any folder (deleting marks mail, it does not move it).
// Ordered and paged as list_thread_summaries; a thread of the trash folder
// shows its newest live message there, any other its newest live message.
StoreResult<std::vector<ThreadSummary>> list_trash_view(Database& db, std::int64_t account_id,
                                                        std::int64_t trash_folder_id,
                                                        std::int64_t offset, std::int64_t limit);

// The number of threads list_trash_view pages through.
StoreResult<std::int64_t> count_trash_view(Database& db, std::int64_t account_id,
                                           std::int64_t trash_folder_id);

// Replaces snippets that look like style-sheet left-overs or MIME source
// with one made from the message body. The returned lines are repaired; a
// stored body is rewritten only when it was nothing but residue (nothing
// can be lost) and its body was already fully fetched. Never fails.
void repair_summary_snippets(Database& db, std::vector<ThreadSummary>& summaries);

} // namespace orvan::store
