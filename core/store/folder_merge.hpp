#pragma once

// Merging a duplicate folder into the one that survives, and the removal of
// duplicate archive folders built on it.

#include "store/database.hpp"
#include "store/error.hpp"
#include "store/folders.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::store {

// Moves the live messages, queued operations and child folders of `remove`
// into `keep`, carries the synchronisation marks over when `keep` has none,
// refreshes the threads involved and deletes `remove`. Messages of `remove`
// that `keep` already holds (same UID and UIDVALIDITY) are dropped as
// duplicates; queued operations that name a dropped row, or `remove` in their
// payload, are handed to the row or folder that stays, and so are the rules
// that move mail to `remove`; a dropped row whose flag change is still queued
// hands its flags to its twin. Answers the number of live messages moved. All
// or nothing: a failed merge leaves both folders and the queued operations as
// they were.
StoreResult<std::int64_t> merge_folder_into(Database& db, std::int64_t keep, std::int64_t remove);

// A mailbox the server lists with a role takes over the account's seeded
// default folder of that role (protected, never synchronised) when the
// server lists nothing under the default's own name: the default's row,
// with its messages and queued operations, becomes the server's folder, so
// the account never shows two folders for one role. Where a row for the
// server's name exists already (an earlier sync doubled the role), the
// default is merged into it and its protection passes on. One transaction.
// Answers the id of the folder that now stands for `remote_name`, or
// nothing when no default was taken over.
StoreResult<std::optional<std::int64_t>>
take_over_default_folder(Database& db, std::int64_t account_id, SpecialUse role,
                         const std::string& remote_name,
                         const std::vector<std::string>& listed_names);

// Merges every archive folder of the account into the first one (the
// synchronised one with the lowest id, else the lowest id). Answers the
// number of folders merged away; merges done before a failure stay.
StoreResult<std::int64_t> dedupe_archive_folders(Database& db, std::int64_t account_id);

} // namespace orvan::store
