/*
 * Keeps string settings in the meta table, one statement per call, passing database errors up.
 */
#include "store/meta.hpp"

#include "common/try.hpp"

namespace orvan::store {

StoreResult<std::optional<std::string>> get_meta(Database& db, const std::string& key) {
    return TRY(db.query_optional(
        "SELECT value FROM meta WHERE key = ?1", [](Statement& s) { return s.text(0); }, key));
}

StoreResult<void> set_meta(Database& db, const std::string& key, const std::string& value) {
    // Overwriting relies on a unique key column; without it, repeated writes would add rows.
    TRY(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)", key, value));
    return {};
}

} // namespace orvan::store
