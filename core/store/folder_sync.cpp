/*
 * Writes what the server reports about its mailboxes into the folder table. A listed mailbox is
 * matched to its row by account and exact remote name, and the id answered can then be used to
 * store the marks of a fetch. The functions open no transaction, so a caller that needs several
 * calls to hold together must open one itself.
 */
#include "store/folder_sync.hpp"

#include "common/try.hpp"

namespace orvan::store {

// Overwrites the marks without comparing them, so a smaller last UID may replace a larger one, as
// is needed once a new UIDVALIDITY makes the old UIDs meaningless.
StoreResult<std::int64_t> store_folder_sync_state(Database& db, std::int64_t folder_id,
                                                  std::int64_t uidvalidity, std::int64_t last_uid,
                                                  std::int64_t highest_modseq) {
    return TRY(db.execute("UPDATE folder SET uidvalidity=?2, last_uid=?3, highest_modseq=?4, "
                          "is_synced=?5 WHERE id=?1",
                          folder_id, uidvalidity, last_uid, highest_modseq, std::int64_t{1}));
}

StoreResult<std::int64_t> upsert_folder_from_list(Database& db, std::int64_t account_id,
                                                  const std::string& remote_name,
                                                  const std::string& display_name,
                                                  std::optional<SpecialUse> special_use,
                                                  std::int64_t sort_order) {
    // Stays empty for a mailbox listed without a role; COALESCE in the update depends on that
    // arriving as NULL.
    std::optional<std::string_view> role;
    if (special_use)
        role = to_text(*special_use);
    auto known = TRY(db.query_optional(
        "SELECT id FROM folder WHERE account_id = ?1 AND remote_name = ?2",
        [](Statement& s) { return s.int64(0); }, account_id, remote_name));
    if (known) {
        TRY(db.execute("UPDATE folder SET special_use = COALESCE(?2, special_use), sort_order = "
                       "?3 WHERE id = ?1",
                       *known, role, sort_order));
        return *known;
    }
    TRY(db.execute("INSERT INTO folder(account_id, remote_name, display_name, special_use, "
                   "sort_order) VALUES (?1,?2,?3,?4,?5)",
                   account_id, remote_name, display_name, role, sort_order));
    return db.last_insert_rowid();
}

StoreResult<std::vector<std::int64_t>>
list_other_archive_folders(Database& db, std::int64_t account_id, std::int64_t except_id) {
    auto stmt = TRY(
        db.query("SELECT id FROM folder WHERE account_id = ?1 AND special_use = ?2 AND id != ?3",
                 account_id, to_text(SpecialUse::Archive), except_id));
    // The ids are gathered before returning, so the caller can change or delete these folders
    // without this query still stepping over them.
    std::vector<std::int64_t> ids;
    while (TRY(stmt.step()))
        if (auto id = stmt.int64(0))
            ids.push_back(*id);
    return ids;
}

} // namespace orvan::store
