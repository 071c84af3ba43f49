#include "store/folder_merge.hpp"

#include "common/time.hpp"
#include "common/try.hpp"
#include "store/rules.hpp"
#include "store/threading.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orvan::store {

namespace {

// Queued operations name their message by row id, in the message_id column
// and in the "message_id" of a move or copy payload. A row about to be dropped
// as a duplicate hands them to its twin, which names the same server message
// (same UID and UIDVALIDITY), so that a pending change still reaches the
// server. `twins` selects (dropped, kept) pairs with ?1 = remove, ?2 = keep.
DbResult<void> hand_operations_to_twins(Database& db, const std::string& twins, std::int64_t remove,
                                        std::int64_t keep) {
    const std::string with = "WITH twin(dropped, kept) AS (" + twins + ") ";
    auto column = TRY(
        db.prepare(with + "UPDATE sync_op SET message_id = (SELECT kept FROM twin WHERE dropped = "
                          "sync_op.message_id) WHERE message_id IN (SELECT dropped FROM twin)"));
    TRY_VOID(column.bind_all(remove, keep));
    TRY_VOID(column.run());
    // A payload the replay cannot read is left as it is: json_set would fail
    // on it and with it the whole merge.
    auto payload = TRY(db.prepare(
        with + "UPDATE sync_op SET payload_json = json_set(payload_json, '$.message_id', "
               "(SELECT kept FROM twin WHERE dropped = json_extract(sync_op.payload_json, "
               "'$.message_id'))) WHERE json_valid(payload_json) AND "
               "json_type(payload_json, '$.message_id') = 'integer' AND "
               "json_extract(payload_json, '$.message_id') IN (SELECT dropped FROM twin)"));
    TRY_VOID(payload.bind_all(remove, keep));
    return payload.run();
}

// Deletes the message rows selected by `where` (a condition on `message` with
// ?1 = remove and ?2 = keep) with the rows that depend on them. Their queued
// operations must have been handed on before.
DbResult<void> delete_messages_where(Database& db, const std::string& where, std::int64_t remove,
                                     std::int64_t keep) {
    const std::string ids = "(SELECT id FROM message WHERE " + where + ")";
    for (const char* table : {"message_label", "attachment"}) {
        auto stmt =
            TRY(db.prepare(std::string("DELETE FROM ") + table + " WHERE message_id IN " + ids));
        TRY_VOID(stmt.bind_all(remove, keep));
        TRY_VOID(stmt.run());
    }
    auto stmt = TRY(db.prepare("DELETE FROM message WHERE " + where));
    TRY_VOID(stmt.bind_all(remove, keep));
    return stmt.run();
}

// Whether `folder` lies somewhere below `ancestor`.
DbResult<bool> is_below(Database& db, std::int64_t folder, std::int64_t ancestor) {
    auto below = TRY(db.query_int(
        "WITH RECURSIVE up(id, depth) AS (SELECT parent_id, 1 FROM folder WHERE id = ?1 "
        "UNION ALL SELECT f.parent_id, up.depth + 1 FROM folder f JOIN up ON f.id = up.id "
        "WHERE up.depth < 1000) SELECT EXISTS(SELECT 1 FROM up WHERE id = ?2)",
        folder, ancestor));
    return below != 0;
}

StoreResult<std::int64_t> merge_steps(Database& db, std::int64_t keep, std::int64_t remove) {
    // Every thread that can lose or gain a message here, taken before any row
    // moves or goes.
    auto threads = TRY(db.query_list(
        "SELECT DISTINCT thread_id FROM message WHERE folder_id IN (?1, ?2)",
        [](Statement& s) { return s.int64(0); }, keep, remove));

    // A live message that keep already holds live stays behind, orphaned.
    TRY(db.execute("UPDATE message SET orphaned = 1, updated_at = ?3 WHERE folder_id = ?1 AND "
                   "orphaned = 0 AND EXISTS(SELECT 1 FROM message k WHERE k.folder_id = ?2 AND "
                   "k.uid = message.uid AND k.uidvalidity = message.uidvalidity AND "
                   "k.orphaned = 0)",
                   remove, keep, now_unix_ms()));
    // A stale orphaned copy in keep must make way for the live one of remove,
    // or the move breaks the uniqueness of (folder, UID, UIDVALIDITY).
    TRY_VOID(hand_operations_to_twins(
        db,
        "SELECT s.id, r.id FROM message s JOIN message r ON r.folder_id = ?1 AND "
        "r.orphaned = 0 AND r.uid = s.uid AND r.uidvalidity = s.uidvalidity "
        "WHERE s.folder_id = ?2 AND s.orphaned = 1",
        remove, keep));
    TRY_VOID(delete_messages_where(
        db,
        "folder_id = ?2 AND orphaned = 1 AND EXISTS(SELECT 1 FROM message r WHERE "
        "r.folder_id = ?1 AND r.orphaned = 0 AND r.uid = message.uid AND "
        "r.uidvalidity = message.uidvalidity)",
        remove, keep));

    std::int64_t moved =
        TRY(db.execute("UPDATE message SET folder_id = ?2, updated_at = ?3 WHERE folder_id = ?1 "
                       "AND orphaned = 0",
                       remove, keep, now_unix_ms()));

    // What is left in remove is orphaned. Rows keep also holds are duplicates
    // and go; the others follow the live ones, still orphaned, so that no row
    // names a folder that no longer exists. A duplicate whose flag change is
    // still on its way to the server hands its flags to its twin with the
    // change: they are what the server will hold, and flags are not fetched
    // again for a message already stored.
    TRY(db.execute(
        "UPDATE message SET flags = (SELECT r.flags FROM message r WHERE r.folder_id = ?1 AND "
        "r.uid = message.uid AND r.uidvalidity = message.uidvalidity), flags_changed_at = ?3, "
        "updated_at = ?3 WHERE folder_id = ?2 AND EXISTS(SELECT 1 FROM message r JOIN sync_op o "
        "ON o.message_id = r.id WHERE r.folder_id = ?1 AND r.uid = message.uid AND "
        "r.uidvalidity = message.uidvalidity AND r.flags <> message.flags AND o.op_type = "
        "'flags' AND o.state IN ('pending', 'in_flight') AND CASE WHEN "
        "json_valid(o.payload_json) THEN json_type(o.payload_json, '$.flags') = 'integer' AND "
        "json_type(o.payload_json, '$.op') IS NULL ELSE 0 END)",
        remove, keep, now_unix_ms()));
    TRY_VOID(hand_operations_to_twins(
        db,
        "SELECT r.id, k.id FROM message r JOIN message k ON k.folder_id = ?2 AND "
        "k.uid = r.uid AND k.uidvalidity = r.uidvalidity WHERE r.folder_id = ?1",
        remove, keep));
    TRY_VOID(delete_messages_where(
        db,
        "folder_id = ?1 AND EXISTS(SELECT 1 FROM message k WHERE k.folder_id = ?2 AND "
        "k.uid = message.uid AND k.uidvalidity = message.uidvalidity)",
        remove, keep));
    TRY(db.execute("UPDATE message SET folder_id = ?2 WHERE folder_id = ?1", remove, keep));

    TRY(db.execute("UPDATE sync_op SET folder_id = ?2 WHERE folder_id = ?1", remove, keep));
    // Payloads name folders too: a flag change the folder whose UIDs it
    // carries, a move or copy its target. Left naming remove, the first would
    // fail at replay for want of its folder.
    TRY(db.execute("UPDATE sync_op SET payload_json = json_set(payload_json, '$.folder_id', ?2) "
                   "WHERE op_type = 'flags' AND json_valid(payload_json) AND "
                   "json_type(payload_json, '$.folder_id') = 'integer' AND "
                   "json_extract(payload_json, '$.folder_id') = ?1",
                   remove, keep));
    // The server is told the target by name: a move whose row now stands in
    // keep must go to keep's mailbox, not to remove's, which the server may
    // no longer have (a replay would create it again) and whose UIDs the
    // row would then take. A payload without the target's id names it by
    // name alone. Runs before the ids change, which tell the targets apart.
    TRY(db.execute("UPDATE sync_op SET payload_json = json_replace(payload_json, "
                   "'$.target_remote', (SELECT remote_name FROM folder WHERE id = ?2)) WHERE "
                   "account_id = (SELECT account_id FROM folder WHERE id = ?1) AND "
                   "json_valid(payload_json) AND json_type(payload_json, '$.target_remote') = "
                   "'text' AND CASE WHEN json_type(payload_json, '$.target_folder_id') = "
                   "'integer' THEN json_extract(payload_json, '$.target_folder_id') = ?1 ELSE "
                   "json_extract(payload_json, '$.target_remote') = (SELECT remote_name FROM "
                   "folder WHERE id = ?1) END",
                   remove, keep));
    TRY(db.execute("UPDATE sync_op SET payload_json = json_set(payload_json, "
                   "'$.target_folder_id', ?2) WHERE json_valid(payload_json) AND "
                   "json_type(payload_json, '$.target_folder_id') = 'integer' AND "
                   "json_extract(payload_json, '$.target_folder_id') = ?1",
                   remove, keep));

    // A rule that moved mail to remove would otherwise find no folder and
    // leave its messages where they are.
    TRY(retarget_rule_moves(db, remove, keep));

    // A keep that hangs below remove takes remove's place first, so that
    // handing remove's children to keep makes no folder its own ancestor.
    if (TRY(is_below(db, keep, remove)))
        TRY(db.execute("UPDATE folder SET parent_id = (SELECT parent_id FROM folder WHERE id = "
                       "?2) WHERE id = ?1",
                       keep, remove));
    TRY(db.execute("UPDATE folder SET parent_id = ?2 WHERE parent_id = ?1", remove, keep));

    std::int64_t keep_uidvalidity =
        TRY(db.query_int("SELECT uidvalidity FROM folder WHERE id = ?1", keep));
    if (keep_uidvalidity == 0) {
        struct Marks {
            std::int64_t uidvalidity, last_uid, highest_modseq, is_synced;
        };
        auto marks = db.query_optional(
            "SELECT uidvalidity, last_uid, highest_modseq, is_synced FROM folder WHERE id = ?1 "
            "AND uidvalidity > 0 ORDER BY uidvalidity DESC LIMIT 1",
            [](Statement& s) -> DbResult<Marks> {
                return Marks{TRY(s.int64(0)), TRY(s.int64(1)), TRY(s.int64(2)), TRY(s.int64(3))};
            },
            remove);
        // A remove whose marks cannot be read has none worth carrying over.
        if (marks && *marks)
            TRY(db.execute("UPDATE folder SET uidvalidity = ?2, last_uid = ?3, highest_modseq = "
                           "?4, is_synced = ?5 WHERE id = ?1",
                           keep, (*marks)->uidvalidity, (*marks)->last_uid,
                           (*marks)->highest_modseq, (*marks)->is_synced));
    }

    for (std::int64_t thread : threads) {
        TRY(refresh_thread_counters(db, thread));
        // A thread whose only rows were dropped duplicates is gone with them.
        TRY(db.execute("DELETE FROM thread WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM message "
                       "WHERE thread_id = ?1)",
                       thread));
    }

    TRY(db.execute("DELETE FROM folder WHERE id = ?1", remove));
    return moved;
}

} // namespace

StoreResult<std::int64_t> merge_folder_into(Database& db, std::int64_t keep, std::int64_t remove) {
    if (keep == remove)
        return 0;
    if (TRY(db.query_int("SELECT is_protected FROM folder WHERE id = ?1", remove)) != 0)
        return std::unexpected(StoreError::config("默认文件夹不可被合并删除（is_protected 保护）"));
    // Without a transaction a failure halfway would leave a merge that the
    // next synchronisation meets again and again.
    auto tx = TRY(Transaction::begin(db, "BEGIN IMMEDIATE"));
    std::int64_t moved = TRY(merge_steps(db, keep, remove));
    TRY_VOID(tx.commit());
    return moved;
}

StoreResult<std::optional<std::int64_t>>
take_over_default_folder(Database& db, std::int64_t account_id, SpecialUse role,
                         const std::string& remote_name,
                         const std::vector<std::string>& listed_names) {
    struct Seeded {
        std::int64_t id;
        std::string remote_name;
    };
    auto candidates = TRY(db.query_list(
        "SELECT id, remote_name FROM folder WHERE account_id = ?1 AND special_use = ?2 AND "
        "is_protected = 1 AND is_synced = 0 AND uidvalidity = 0 ORDER BY id",
        [](Statement& s) -> DbResult<Seeded> {
            return Seeded{TRY(s.int64(0)), TRY(s.text(1))};
        },
        account_id, to_text(role)));
    // A default the server lists under its own name is a server folder, and
    // one already named like the listed mailbox needs nothing.
    std::optional<Seeded> seeded;
    for (Seeded& c : candidates) {
        if (c.remote_name == remote_name)
            return std::nullopt;
        if (std::find(listed_names.begin(), listed_names.end(), c.remote_name) ==
            listed_names.end()) {
            seeded = std::move(c);
            break;
        }
    }
    if (!seeded)
        return std::nullopt;

    auto tx = TRY(Transaction::begin(db, "BEGIN IMMEDIATE"));
    auto existing = TRY(db.query_optional(
        "SELECT id FROM folder WHERE account_id = ?1 AND remote_name = ?2",
        [](Statement& s) { return s.int64(0); }, account_id, remote_name));
    std::int64_t kept = seeded->id;
    if (existing) {
        kept = *existing;
        TRY(merge_steps(db, kept, seeded->id));
        TRY(db.execute("UPDATE folder SET is_protected = 1 WHERE id = ?1", kept));
    } else {
        TRY(db.execute("UPDATE folder SET remote_name = ?2 WHERE id = ?1", seeded->id,
                       remote_name));
    }
    // Queued operations tell the server their folders by name: left with the
    // default's name, a replay would create that mailbox on the server beside
    // the real one.
    for (const char* key : {"$.target_remote", "$.source_remote", "$.remote_name"})
        TRY(db.execute("UPDATE sync_op SET payload_json = json_replace(payload_json, ?3, ?2) "
                       "WHERE account_id = ?1 AND json_valid(payload_json) AND "
                       "json_type(payload_json, ?3) = 'text' AND "
                       "json_extract(payload_json, ?3) = ?4",
                       account_id, remote_name, key, seeded->remote_name));
    TRY_VOID(tx.commit());
    return kept;
}

StoreResult<std::int64_t> dedupe_archive_folders(Database& db, std::int64_t account_id) {
    struct Row {
        std::string role;
        std::int64_t id;
    };
    std::vector<Row> rows;
    {
        auto stmt = TRY(db.query("SELECT special_use, id FROM folder WHERE account_id = ?1 AND "
                                 "special_use = 'archive' ORDER BY special_use, is_synced DESC, id",
                                 account_id));
        while (TRY(stmt.step())) {
            auto role = stmt.text(0);
            auto id = stmt.int64(1);
            if (role && id)
                rows.push_back({std::move(*role), *id});
        }
    }

    std::vector<Row> first;
    std::int64_t merged = 0;
    for (const Row& row : rows) {
        auto seen = std::find_if(first.begin(), first.end(),
                                 [&](const Row& f) { return f.role == row.role; });
        if (seen == first.end()) {
            first.push_back(row);
            continue;
        }
        TRY(merge_folder_into(db, seen->id, row.id));
        ++merged;
    }
    return merged;
}

} // namespace orvan::store
