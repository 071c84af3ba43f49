#pragma once

// Merging a duplicate folder into the one that survives, and the removal of
// duplicate archive folders built on it.

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>

namespace orvan::store {

// Moves the live messages, queued operations and child folders of `remove`
// into `keep`, carries the synchronisation marks over when `keep` has none,
// refreshes the threads involved and deletes `remove`. Messages of `remove`
// that `keep` already holds (same UID and UIDVALIDITY) are dropped as
// duplicates; queued operations that name a dropped row, or `remove` in their
// payload, are handed to the row or folder that stays. Answers the number of
// live messages moved. All or nothing: a failed merge leaves both folders and
// the queued operations as they were.
StoreResult<std::int64_t> merge_folder_into(Database& db, std::int64_t keep, std::int64_t remove);

// Merges every archive folder of the account into the first one (the
// synchronised one with the lowest id, else the lowest id). Answers the
// number of folders merged away; merges done before a failure stay.
StoreResult<std::int64_t> dedupe_archive_folders(Database& db, std::int64_t account_id);

} // namespace orvan::store
