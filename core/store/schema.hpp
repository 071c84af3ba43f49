#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace orvan::store {

struct Migration {
    std::int64_t version;
    const char* script;
    // Work the script cannot do in SQL, run after it in the same transaction.
    StoreResult<void> (*fill)(Database&) = nullptr;
};

// Versions 1 to kSchemaVersion, ascending, without a gap. The number of the last applied
// step is kept in the header field user_version.
std::span<const Migration> migrations();
inline constexpr std::int64_t kSchemaVersion = 14;

// Applies every step above the database's user_version, each in its own
// transaction together with its version update. Answers the versions applied.
StoreResult<std::vector<std::int64_t>> run_migrations(Database& db);
// The same over a given list of steps (the runner's checks are tested with it).
StoreResult<std::vector<std::int64_t>> run_migrations(Database& db,
                                                      std::span<const Migration> steps);

} // namespace orvan::store
