#pragma once

// How many live messages an account holds and how much text and attachment
// data they amount to, in total and per folder.

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvan::store {

struct FolderUsage {
    std::int64_t folder_id = 0;
    std::string display_name;
    std::int64_t messages = 0;
    std::int64_t bytes = 0;
};

struct StorageUsage {
    std::int64_t total_messages = 0;
    std::int64_t total_bytes = 0;
    std::vector<FolderUsage> folders; // in folder-list order
};

// A message measures the UTF-8 bytes of its body text plus the declared sizes
// of its attachment rows; orphaned rows are left out.
StoreResult<StorageUsage> get_storage_usage(Database& db, std::int64_t account_id);

} // namespace orvan::store
