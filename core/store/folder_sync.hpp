#pragma once

// Folder rows kept in step with the server's folder list, and the
// synchronisation marks of each folder.

#include "store/database.hpp"
#include "store/error.hpp"
#include "store/folders.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::store {

// Records UIDVALIDITY, the last UID fetched and HIGHESTMODSEQ, and marks the
// folder synchronised. Answers the number of rows changed.
StoreResult<std::int64_t> store_folder_sync_state(Database& db, std::int64_t folder_id,
                                                  std::int64_t uidvalidity, std::int64_t last_uid,
                                                  std::int64_t highest_modseq);

// Stores one mailbox of the server's list by its exact remote name. A known
// folder takes the listed role (a mailbox listed without one keeps its
// stored role) and sort order, and keeps everything else; a new one is added
// unprotected, without parent and never synchronised. Answers the folder id.
StoreResult<std::int64_t> upsert_folder_from_list(Database& db, std::int64_t account_id,
                                                  const std::string& remote_name,
                                                  const std::string& display_name,
                                                  std::optional<SpecialUse> special_use,
                                                  std::int64_t sort_order);

// The account's folders with the Archive role other than `except_id`; rows
// that cannot be read are skipped.
StoreResult<std::vector<std::int64_t>>
list_other_archive_folders(Database& db, std::int64_t account_id, std::int64_t except_id);

} // namespace orvan::store
