/*
 * Reads, adds, renames and marks rows of the folder table, and translates roles between the enum
 * and the text stored in the special_use column. Full rows pass through read_folder(), which
 * depends on the column order of kFolderColumns. Rules that span rows or accounts, such as a
 * parent of the same account, are checked here with a query before the write. No function opens a
 * transaction, so check and write hold together only inside one of the caller's.
 */
#include "store/folders.hpp"

#include "common/text.hpp"
#include "common/try.hpp"

namespace orvan::store {

// These texts are what the database holds and what queries compare with, so changing one orphans
// the roles already stored under it.
std::string_view to_text(SpecialUse value) {
    switch (value) {
    case SpecialUse::Inbox:
        return "inbox";
    case SpecialUse::Sent:
        return "sent";
    case SpecialUse::Drafts:
        return "drafts";
    case SpecialUse::Trash:
        return "trash";
    case SpecialUse::Junk:
        return "junk";
    case SpecialUse::Archive:
        return "archive";
    }
    // Reached only by a value outside the enumerators; the return keeps such a value from running
    // off the end of the function.
    return "inbox";
}

// Searches by way of to_text(), so both directions share one spelling. A new role must join this
// list too, or it would be stored but read back as no role.
std::optional<SpecialUse> special_use_from_text(std::string_view text) {
    for (auto v : {SpecialUse::Inbox, SpecialUse::Sent, SpecialUse::Drafts, SpecialUse::Trash,
                   SpecialUse::Junk, SpecialUse::Archive})
        if (to_text(v) == text)
            return v;
    return std::nullopt;
}

// Columns are read by position, so the numbers here, kFolderColumns and its order must change
// together. A column that cannot be read fails the whole row.
DbResult<FolderRow> read_folder(Statement& s) {
    FolderRow r;
    r.id = TRY(s.int64(0));
    r.account_id = TRY(s.int64(1));
    r.remote_name = TRY(s.text(2));
    r.display_name = TRY(s.text(3));
    // Role text that special_use_from_text() does not know leaves the role empty instead of
    // failing the row.
    if (auto use = TRY(s.opt_text(4)))
        r.special_use = special_use_from_text(*use);
    r.uidvalidity = TRY(s.int64(5));
    r.last_uid = TRY(s.int64(6));
    r.highest_modseq = TRY(s.int64(7));
    r.sync_state = TRY(s.text(8));
    r.is_synced = TRY(s.boolean(9));
    r.sort_order = TRY(s.int64(10));
    r.parent_id = TRY(s.opt_int64(11));
    r.is_protected = TRY(s.boolean(12));
    return r;
}

StoreResult<std::optional<FolderRow>> get_folder(Database& db, std::int64_t folder_id) {
    static const std::string sql =
        std::string("SELECT ") + kFolderColumns + " FROM folder WHERE id = ?1";
    return TRY(db.query_optional(sql, read_folder, folder_id));
}

StoreResult<std::vector<FolderRow>> list_folders_for_account(Database& db,
                                                             std::int64_t account_id) {
    static const std::string sql = std::string("SELECT ") + kFolderColumns +
                                   " FROM folder WHERE account_id = ?1 ORDER BY sort_order, id";
    return TRY(db.query_list(sql, read_folder, account_id));
}

StoreResult<std::int64_t> insert_folder(Database& db, std::int64_t account_id,
                                        const std::string& remote_name,
                                        const std::string& display_name,
                                        std::optional<std::int64_t> parent_id) {
    if (parent_id) {
        auto same_account = TRY(db.query_optional(
            "SELECT account_id = ?2 FROM folder WHERE id = ?1",
            [](Statement& s) { return s.boolean(0); }, *parent_id, account_id));
        // Two cases end here: no row came back, so the parent does not exist, or the row came back
        // with false, so it belongs to another account.
        if (!same_account || !*same_account)
            return std::unexpected(StoreError::config("parent 文件夹不存在或跨账号"));
    }
    // The new folder gets the account's highest sort order plus one: orders 1, 2 and 7 give 8, and
    // an account without folders starts at 1.
    TRY(db.execute("INSERT INTO folder(account_id, remote_name, display_name, parent_id, "
                   "is_protected, sort_order) VALUES (?1,?2,?3,?4,0,(SELECT "
                   "COALESCE(MAX(sort_order),0)+1 FROM folder WHERE account_id=?1))",
                   account_id, remote_name, display_name, parent_id));
    return db.last_insert_rowid();
}

StoreResult<bool> folder_remote_name_taken(Database& db, std::int64_t account_id,
                                           const std::string& remote_name, std::int64_t except_id) {
    const auto count = TRY(db.query_int("SELECT COUNT(*) FROM folder WHERE account_id = ?1 AND "
                                        "remote_name = ?2 AND id <> ?3",
                                        account_id, remote_name, except_id));
    return count > 0;
}

// The cut falls exactly where the prefix ends. With "Work/" and "Job/" the prefix is 5 bytes, so
// "Work/2024" is kept from byte 6 on and becomes "Job/2024", while "Work" and "Workshop" do not
// match. Passing the separator along is therefore up to the caller. The lengths come from size(),
// which counts bytes, hence the blob casts.
StoreResult<void> replace_remote_name_prefix(Database& db, std::int64_t account_id,
                                             const std::string& old_prefix,
                                             const std::string& new_prefix) {
    // substr counts characters in text, bytes in a blob.
    TRY(db.execute("UPDATE folder SET remote_name = ?3 || CAST(substr(CAST(remote_name AS "
                   "BLOB), ?4) AS TEXT) WHERE account_id = ?1 AND substr(CAST(remote_name "
                   "AS BLOB), 1, ?5) = CAST(?2 AS BLOB)",
                   account_id, old_prefix, new_prefix,
                   static_cast<std::int64_t>(old_prefix.size()) + 1,
                   static_cast<std::int64_t>(old_prefix.size())));
    return {};
}

StoreResult<void> update_folder_names(Database& db, std::int64_t folder_id,
                                      const std::string& display_name,
                                      const std::optional<std::string>& new_remote_name) {
    auto folder = TRY(get_folder(db, folder_id));
    if (!folder)
        return std::unexpected(StoreError::not_found("folder " + std::to_string(folder_id)));
    // Without a new remote name the protection needs no check, since only the local label changes.
    if (!new_remote_name) {
        TRY(db.execute("UPDATE folder SET display_name = ?2 WHERE id = ?1", folder_id,
                       display_name));
        return {};
    }
    // A protected folder may be passed its present remote name; only a different one is refused,
    // before anything is written.
    if (folder->is_protected && *new_remote_name != folder->remote_name)
        return std::unexpected(StoreError::config("默认文件夹不可改远端名"));
    TRY(db.execute("UPDATE folder SET display_name = ?2, remote_name = ?3 WHERE id = ?1", folder_id,
                   display_name, *new_remote_name));
    return {};
}

// Sets the mark alone; UIDVALIDITY, last UID and HIGHESTMODSEQ stay as they are.
StoreResult<std::int64_t> set_folder_synced(Database& db, std::int64_t folder_id) {
    return TRY(
        db.execute("UPDATE folder SET is_synced = ?2 WHERE id = ?1", folder_id, std::int64_t{1}));
}

StoreResult<std::vector<FolderUnread>> count_unread_by_folder(Database& db,
                                                              std::int64_t account_id) {
    return TRY(db.query_list(
        kUnreadByFolderQuery,
        [](Statement& s) -> DbResult<FolderUnread> {
            return FolderUnread{TRY(s.int64(0)), TRY(s.int64(1))};
        },
        account_id));
}

StoreResult<std::int64_t> set_folder_special_use(Database& db, std::int64_t folder_id,
                                                 std::optional<SpecialUse> special_use,
                                                 const std::optional<std::string>& display_name) {
    // Left empty to store NULL, which clears the role.
    std::optional<std::string_view> use;
    if (special_use)
        use = to_text(*special_use);
    if (display_name) {
        std::string_view trimmed = trim_white_space(*display_name);
        // A blank name falls through to the update below, so the role still changes and the old
        // name stays. The trimmed view points into display_name, which outlives the statement.
        if (!trimmed.empty())
            return TRY(
                db.execute("UPDATE folder SET special_use = ?2, display_name = ?3 WHERE id = ?1",
                           folder_id, use, trimmed));
    }
    return TRY(db.execute("UPDATE folder SET special_use = ?2 WHERE id = ?1", folder_id, use));
}

} // namespace orvan::store
