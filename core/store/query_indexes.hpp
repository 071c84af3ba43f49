#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <span>
#include <string_view>

namespace orvan::store {

// Indexes that only make the thread list, threading and search fast. They
// change no answer and no schema version: a database without them reads the
// same, and they are created at open when missing.
std::span<const std::string_view> query_index_names();

StoreResult<void> ensure_query_indexes(Database& db);

} // namespace orvan::store
