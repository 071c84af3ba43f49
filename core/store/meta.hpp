#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <optional>
#include <string>

namespace orvan::store {

// The meta key-value table; an absent key is a normal answer.
StoreResult<std::optional<std::string>> get_meta(Database& db, const std::string& key);
StoreResult<void> set_meta(Database& db, const std::string& key, const std::string& value);

} // namespace orvan::store
