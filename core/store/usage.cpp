#include "store/usage.hpp"

#include "common/try.hpp"

namespace orvan::store {

// octet_length() gives the byte count of the stored text, as the length of
// its cast to a blob would, but from the record header alone: a body that
// spills onto overflow pages is not read, let alone copied. That holds as long
// as no other column read lies beyond the body in the row, or it is one whose
// value the header holds, as orphaned's 0 or 1 is.
StoreResult<StorageUsage> get_storage_usage(Database& db, std::int64_t account_id) {
    StorageUsage usage;
    {
        auto totals = TRY(db.query(
            "SELECT COUNT(*), COALESCE(SUM(octet_length(m.body_text) + (SELECT "
            "COALESCE(SUM(a.size),0) FROM attachment a WHERE a.message_id = m.id)), 0) FROM "
            "message m WHERE m.account_id = ?1 AND m.orphaned = 0",
            account_id));
        if (!TRY(totals.step()))
            return std::unexpected(StoreError(DbError::no_rows()));
        usage.total_messages = TRY(totals.int64(0));
        usage.total_bytes = TRY(totals.int64(1));
    }
    // Each message is sized before the grouping: a GROUP BY over the join
    // would carry the body itself through its sorter to size it afterwards.
    usage.folders = TRY(db.query_list(
        "WITH sized(folder_id, bytes) AS MATERIALIZED (SELECT m.folder_id, "
        "octet_length(m.body_text) + (SELECT COALESCE(SUM(a.size),0) FROM attachment a WHERE "
        "a.message_id = m.id) FROM message m WHERE m.orphaned = 0 AND m.folder_id IN (SELECT id "
        "FROM folder WHERE account_id = ?1)), per_folder(folder_id, messages, bytes) AS (SELECT "
        "folder_id, COUNT(*), SUM(bytes) FROM sized GROUP BY folder_id) "
        "SELECT f.id, f.display_name, COALESCE(p.messages, 0), COALESCE(p.bytes, 0) FROM folder f "
        "LEFT JOIN per_folder p ON p.folder_id = f.id WHERE f.account_id = ?1 "
        "ORDER BY f.sort_order, f.id",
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
