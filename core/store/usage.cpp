#include "store/usage.hpp"

#include "common/try.hpp"

namespace orvan::store {

StoreResult<StorageUsage> get_storage_usage(Database& db, std::int64_t account_id) {
    StorageUsage usage;
    {
        auto totals = TRY(db.query(
            "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(m.body_text AS BLOB)) + (SELECT "
            "COALESCE(SUM(a.size),0) FROM attachment a WHERE a.message_id = m.id)), 0) FROM "
            "message m WHERE m.account_id = ?1 AND m.orphaned = 0",
            account_id));
        if (!TRY(totals.step()))
            return std::unexpected(StoreError(DbError::no_rows()));
        usage.total_messages = TRY(totals.int64(0));
        usage.total_bytes = TRY(totals.int64(1));
    }
    usage.folders = TRY(db.query_list(
        "SELECT f.id, f.display_name, COUNT(m.id), COALESCE(SUM(LENGTH(CAST(m.body_text AS "
        "BLOB)) + (SELECT COALESCE(SUM(a.size),0) FROM attachment a WHERE a.message_id = "
        "m.id)), 0) FROM folder f LEFT JOIN message m ON m.folder_id = f.id AND m.orphaned = 0 "
        "WHERE f.account_id = ?1 GROUP BY f.id ORDER BY f.sort_order, f.id",
        [](Statement& s) -> DbResult<FolderUsage> {
            FolderUsage f;
            f.folder_id = TRY(s.int64(0));
            f.display_name = TRY(s.text(1));
            f.messages = TRY(s.int64(2));
            f.bytes = TRY(s.int64(3));
            return f;
        },
        account_id));
    return usage;
}

} // namespace orvan::store
