#pragma once

// Search over the full-text index and attachment names, answered as thread
// lines: one per conversation, at its newest hit.

#include "store/database.hpp"
#include "store/error.hpp"
#include "store/threads.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::store {

// At most this many of the newest matching messages take part in a search.
inline constexpr std::int64_t kSearchHitLimit = 5000;

// `match` is an expression made by build_fts_query. Attachment-name hits come
// first, then full-text hits newest first. A limit of 0 gives an empty page
// and a negative one every line from the offset on, as in the thread list.
StoreResult<std::vector<ThreadSummary>>
search_thread_summaries(Database& db, std::string_view match,
                        std::optional<std::int64_t> account_id, std::int64_t offset,
                        std::int64_t limit);

// The number of threads search_thread_summaries pages through.
StoreResult<std::int64_t> count_search_threads(Database& db, std::string_view match,
                                               std::optional<std::int64_t> account_id);

// (message id, thread id) of live messages with an attachment whose name
// contains any one term of the expression, newest first. Name and terms are
// compared after full Unicode case folding ("Änderung" holds "änderung",
// "ΟΔΟΣ" holds "οδος"); "%" and "_" in a term match as in LIKE. Failures give an
// empty list: the search then goes on with the full-text hits alone.
std::vector<std::pair<std::int64_t, std::int64_t>> search_attachment_names(Database& db,
                                                                           std::string_view match);

} // namespace orvan::store
