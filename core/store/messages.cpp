/*
 * Reads and changes rows of the message table and keeps the thread counters in step where a change
 * affects them. Full records come from queries built by select_messages() and are decoded by
 * read_message_record(), so both rest on one column list. A row is live while `orphaned` is 0, and
 * bit 1 of `flags` means read. A row without a server UID carries minus its own id instead, a
 * state that unplace_message() creates and find_unplaced_message() looks up. Most setters are
 * single statements that report no missing row, so callers combining them need their own
 * transaction.
 */
#include "store/messages.hpp"

#include "common/time.hpp"
#include "common/try.hpp"
#include "store/threading.hpp"
#include "store/tokenize.hpp"

#include <string>

namespace orvan::store {

// The text is stored in the row, and list_full_bodies_where() spells 'full' out in its SQL, so the
// two must agree.
std::string_view fetch_state_text(FetchState state) {
    return state == FetchState::Full ? "full" : "header_only";
}

// Text other than "full" counts as header only, so an unexpected value never passes for a complete
// body.
FetchState parse_fetch_state(std::string_view text) {
    return text == "full" ? FetchState::Full : FetchState::HeaderOnly;
}

// The positions follow the order of kMessageColumns. Adding or moving a column there means
// renumbering here; otherwise fields of the same type would swap without an error.
DbResult<MessageRecord> read_message_record(const Statement& s) {
    MessageRecord r;
    r.id = TRY(s.int64(0));
    r.uuid = TRY(s.text(1));
    r.account_id = TRY(s.int64(2));
    r.folder_id = TRY(s.int64(3));
    r.uid = TRY(s.int64(4));
    r.uidvalidity = TRY(s.int64(5));
    r.modseq = TRY(s.opt_int64(6));
    r.message_id = TRY(s.text(7));
    r.in_reply_to = TRY(s.opt_text(8));
    r.refs = TRY(s.opt_text(9));
    r.subject = TRY(s.opt_text(10));
    r.from_text = TRY(s.text(11));
    r.recipients = TRY(s.text(12));
    r.body_text = TRY(s.text(13));
    r.snippet_text = TRY(s.text(14));
    r.fts_tokens = TRY(s.text(15));
    r.from_json = TRY(s.opt_text(16));
    r.to_json = TRY(s.opt_text(17));
    r.cc_json = TRY(s.opt_text(18));
    r.bcc_json = TRY(s.opt_text(19));
    r.reply_to_json = TRY(s.opt_text(20));
    r.sent_at = TRY(s.opt_int64(21));
    r.received_at = TRY(s.int64(22));
    r.size = TRY(s.int64(23));
    r.flags = TRY(s.int64(24));
    r.has_attachments = TRY(s.boolean(25));
    r.body_html_ref = TRY(s.opt_text(26));
    r.raw_ref = TRY(s.opt_text(27));
    r.thread_id = TRY(s.int64(28));
    r.fetch_state = parse_fetch_state(TRY(s.text(29)));
    r.risk_flags = TRY(s.int64(30));
    r.auth_results = TRY(s.opt_text(31));
    r.flags_changed_at = TRY(s.opt_int64(32));
    r.orphaned = TRY(s.boolean(33));
    r.created_at = TRY(s.int64(34));
    r.updated_at = TRY(s.int64(35));
    return r;
}

namespace {

// `tail` is put into the SQL as it stands, so it must be fixed text, with values left to bound
// parameters. The callers keep the result in a static, which builds each query once.
std::string select_messages(std::string_view tail) {
    std::string sql = "SELECT ";
    sql += kMessageColumns;
    sql += " FROM message ";
    sql += tail;
    return sql;
}

// `flag_update` must take the folder id as ?1 and should match only rows whose bit really changes,
// since its row count is the answer.
StoreResult<std::int64_t> mark_folder(Database& db, std::int64_t folder_id,
                                      std::string_view flag_update) {
    std::int64_t changed = TRY(db.execute(flag_update, folder_id));
    // Runs after the flags are written because it counts them anew. It covers each thread with a
    // message in the folder and counts that thread across folders: with two unread here and one
    // elsewhere, marking this folder read leaves 1.
    TRY(db.execute("UPDATE thread SET unread_count = (SELECT COUNT(*) FROM message m WHERE "
                   "m.thread_id = thread.id AND m.orphaned = 0 AND (m.flags & 1) = 0) "
                   "WHERE id IN (SELECT DISTINCT thread_id FROM message WHERE folder_id = ?1)",
                   folder_id));
    return changed;
}

} // namespace

StoreResult<std::optional<MessageRecord>> get_message_record(Database& db, std::int64_t id) {
    static const std::string sql = select_messages("WHERE id = ?1");
    return TRY(db.query_optional(sql, read_message_record, id));
}

StoreResult<std::vector<MessageRecord>> list_messages_of_folder(Database& db,
                                                                std::int64_t folder_id,
                                                                std::int64_t offset,
                                                                std::int64_t limit) {
    static const std::string sql =
        select_messages("WHERE folder_id = ?1 AND orphaned = 0 "
                        "ORDER BY received_at DESC, uid DESC LIMIT ?2 OFFSET ?3");
    // The limit binds to ?2 and the offset to ?3, the reverse of the parameter order. Offset 100
    // with limit 50 gives the 101st to 150th newest messages; the UID settles equal arrival times.
    return TRY(db.query_list(sql, read_message_record, folder_id, limit, offset));
}

StoreResult<std::vector<MessageRecord>> list_messages_of_thread(Database& db,
                                                                std::int64_t thread_id,
                                                                std::int64_t offset,
                                                                std::int64_t limit) {
    // Oldest first, the reverse of the folder list, so a conversation reads from its start.
    // Messages from different folders appear together, as only the thread is matched.
    static const std::string sql =
        select_messages("WHERE thread_id = ?1 AND orphaned = 0 "
                        "ORDER BY received_at ASC, uid ASC LIMIT ?2 OFFSET ?3");
    return TRY(db.query_list(sql, read_message_record, thread_id, limit, offset));
}

StoreResult<void> store_message_body(Database& db, std::int64_t id, std::string_view body) {
    // The update trigger takes the row's old words out of the full-text index
    // and puts the new ones in, made from the row (it keeps none itself).
    const std::int64_t changed = TRY(db.execute(
        "UPDATE message SET body_text=?2, snippet_text=?3, fts_tokens='', "
        "fetch_state=?4, updated_at=?5 WHERE id=?1",
        id, body, make_snippet(body), fetch_state_text(FetchState::Full), now_unix_ms()));
    // An unknown id is an error here, whereas the small setters below accept it silently.
    if (changed == 0)
        return std::unexpected(DbError::no_rows());
    return {};
}

StoreResult<std::optional<std::string>> get_message_body_text(Database& db, std::int64_t id) {
    return TRY(db.query_optional(
        "SELECT body_text FROM message WHERE id = ?1", [](Statement& s) { return s.text(0); }, id));
}

// `keep` runs inside the row callback while the query is still being stepped. Only ids are
// collected, so the bodies are not held in memory together.
StoreResult<std::vector<std::int64_t>>
list_full_bodies_where(Database& db, std::int64_t min_bytes,
                       const std::function<bool(std::string_view)>& keep) {
    auto rows = TRY(db.query_list(
        "SELECT id, body_text FROM message WHERE orphaned = 0 AND fetch_state = 'full' "
        "AND length(body_text) >= ?1",
        [&keep](Statement& s) -> DbResult<std::optional<std::int64_t>> {
            const std::int64_t id = TRY(s.int64(0));
            const std::string body = TRY(s.text(1));
            // A rejected body yields an empty entry instead of an error, which would end the whole
            // query; the loop below drops these entries.
            return keep(body) ? std::optional(id) : std::nullopt;
        },
        min_bytes));
    std::vector<std::int64_t> ids;
    for (const auto& id : rows)
        if (id)
            ids.push_back(*id);
    return ids;
}

StoreResult<std::optional<std::int64_t>> last_message_id_of_batch(Database& db,
                                                                  std::int64_t folder_id,
                                                                  std::int64_t after,
                                                                  std::int64_t limit) {
    // The inner query applies the limit before MAX sees the rows. With ids 3, 5, 9 and 12, after 3
    // and limit 2, it picks 5 and 9 and answers 9, which is the next `after`.
    auto last = TRY(db.query_optional(
        "SELECT MAX(id) FROM (SELECT id FROM message WHERE folder_id = ?1 AND "
        "orphaned = 0 AND id > ?2 ORDER BY id LIMIT ?3)",
        [](Statement& s) { return s.opt_int64(0); }, folder_id, after, limit));
    // MAX over no rows still returns one row holding NULL, so the end of the folder shows as an
    // empty inner value.
    return last ? *last : std::nullopt;
}

// Reserves nothing: the number holds only until another row is inserted. An empty table gives 1.
StoreResult<std::int64_t> next_message_id(Database& db) {
    return TRY(db.query_int("SELECT COALESCE(MAX(id), 0) + 1 FROM message"));
}

StoreResult<std::optional<MessageThreadIds>> get_message_thread_ids(Database& db, std::int64_t id) {
    return TRY(db.query_optional(
        "SELECT message_id, in_reply_to, refs FROM message WHERE id = ?1",
        [](Statement& s) -> DbResult<MessageThreadIds> {
            MessageThreadIds ids;
            ids.message_id = TRY(s.text(0));
            ids.in_reply_to = TRY(s.opt_text(1));
            ids.refs = TRY(s.opt_text(2));
            return ids;
        },
        id));
}

// Only ever sets the mark; nothing here clears it.
StoreResult<void> set_message_has_attachments(Database& db, std::int64_t id) {
    TRY(db.execute("UPDATE message SET has_attachments = 1 WHERE id = ?1", id));
    return {};
}

StoreResult<void> set_message_body_html_ref(Database& db, std::int64_t id, std::string_view ref) {
    TRY(db.execute("UPDATE message SET body_html_ref = ?2 WHERE id = ?1", id, ref));
    return {};
}

StoreResult<void> set_message_raw_ref(Database& db, std::int64_t id, std::string_view ref) {
    TRY(db.execute("UPDATE message SET raw_ref = ?2 WHERE id = ?1", id, ref));
    return {};
}

// `flags` replaces the whole bit set, so the caller must pass the bits to be kept as well.
StoreResult<std::int64_t> update_message_flags(Database& db, std::int64_t id, std::int64_t flags) {
    std::int64_t changed = TRY(db.execute(
        "UPDATE message SET flags = ?2, flags_changed_at = ?3, updated_at = ?3 WHERE id = ?1", id,
        flags, now_unix_ms()));
    auto thread = TRY(db.query_optional(
        "SELECT thread_id FROM message WHERE id = ?1", [](Statement& s) { return s.int64(0); },
        id));
    // Comes after the update, so that the counters are taken from the new flags. With an unknown
    // id there is no thread to refresh, and the answer is 0.
    if (thread)
        TRY(refresh_thread_counters(db, *thread));
    return changed;
}

// Sets the read bit and leaves the others: flags 4 become 5. Rows already read are not touched or
// counted.
StoreResult<std::int64_t> mark_folder_messages_read(Database& db, std::int64_t folder_id) {
    return mark_folder(db, folder_id,
                       "UPDATE message SET flags = flags | 1 WHERE folder_id = ?1 AND "
                       "(flags & 1) = 0");
}

// Clears the read bit alone: flags 5 become 4. Rows already unread are not touched or counted.
StoreResult<std::int64_t> mark_folder_messages_unread(Database& db, std::int64_t folder_id) {
    return mark_folder(db, folder_id,
                       "UPDATE message SET flags = flags & ~1 WHERE folder_id = ?1 AND "
                       "(flags & 1) = 1");
}

StoreResult<void> set_message_uid(Database& db, std::int64_t id, std::int64_t uid) {
    TRY(db.execute("UPDATE message SET uid = ?2 WHERE id = ?1", id, uid));
    return {};
}

StoreResult<void> set_message_uid_and_validity(Database& db, std::int64_t id,
                                               std::int64_t uidvalidity, std::int64_t uid) {
    // The UID binds to ?2 and the validity to ?3, the reverse of the parameter order; both are
    // integers, so a mix-up would raise no error.
    TRY(db.execute("UPDATE message SET uid = ?2, uidvalidity = ?3 WHERE id = ?1", id, uid,
                   uidvalidity));
    return {};
}

// UID and UIDVALIDITY stay those of the old folder until another call sets them.
StoreResult<void> update_message_folder(Database& db, std::int64_t id, std::int64_t folder_id) {
    TRY(db.execute("UPDATE message SET folder_id = ?2 WHERE id = ?1", id, folder_id));
    return {};
}

// Folder and UID change in one statement, so no reader sees the new folder with the old UID.
// UIDVALIDITY is left alone; place_message() sets all three. The transaction is begun here, so a
// caller already inside one should use place_message().
StoreResult<void> move_message_with_uid(Database& db, std::int64_t id, std::int64_t folder_id,
                                        std::int64_t uid) {
    auto tx = TRY(Transaction::begin(db, "BEGIN DEFERRED"));
    TRY(db.execute("UPDATE message SET folder_id = ?2, uid = ?3 WHERE id = ?1", id, folder_id,
                   uid));
    TRY(tx.commit());
    return {};
}

StoreResult<void> place_message(Database& db, std::int64_t id, std::int64_t folder_id,
                                std::int64_t uidvalidity, std::int64_t uid) {
    TRY(db.execute("UPDATE message SET folder_id = ?2, uidvalidity = ?3, uid = ?4 WHERE id = ?1",
                   id, folder_id, uidvalidity, uid));
    return {};
}

// A UID identifies a message only together with its folder and UIDVALIDITY, so all three are
// compared. Orphaned rows count as well, since they are not filtered out; `except_id` keeps a row
// from clashing with itself.
StoreResult<bool> folder_uid_taken(Database& db, std::int64_t folder_id, std::int64_t uidvalidity,
                                   std::int64_t uid, std::int64_t except_id) {
    auto found = TRY(db.query_optional(
        "SELECT id FROM message WHERE folder_id = ?1 AND uidvalidity = ?2 AND uid = ?3 AND "
        "id <> ?4",
        [](Statement& s) { return s.int64(0); }, folder_id, uidvalidity, uid, except_id));
    return found.has_value();
}

namespace {

// A row that left the live messages no longer counts in its thread.
StoreResult<void> refresh_counters_of_thread_of(Database& db, std::int64_t id) {
    auto thread = TRY(db.query_optional(
        "SELECT thread_id FROM message WHERE id = ?1", [](Statement& s) { return s.int64(0); },
        id));
    // The thread id is read from the row itself, so the row must still exist; if it does not,
    // there is nothing to refresh.
    if (thread)
        TRY(refresh_thread_counters(db, *thread));
    return {};
}

} // namespace

// The row changes folder but keeps its UID and UIDVALIDITY. The flag is written before the
// counters are refreshed, or the row would still be counted as live.
StoreResult<void> orphan_message(Database& db, std::int64_t id, std::int64_t folder_id) {
    TRY(db.execute("UPDATE message SET folder_id = ?2, orphaned = 1, updated_at = ?3 WHERE id = ?1",
                   id, folder_id, now_unix_ms()));
    return refresh_counters_of_thread_of(db, id);
}

// Compares Message-ID, subject, arrival time and size within the account, as a Message-ID alone
// may be empty or repeated. IS lets two missing subjects match, which = would not. The source row
// may be orphaned, but if it is gone the list is empty. The newest copy comes first.
StoreResult<std::vector<MessageRecord>> list_copies_of_message(Database& db, std::int64_t folder_id,
                                                               std::int64_t source_id) {
    static const std::string sql = select_messages(
        "WHERE folder_id = ?1 AND orphaned = 0 AND id <> ?2 AND EXISTS (SELECT 1 FROM message s "
        "WHERE s.id = ?2 AND s.account_id = message.account_id AND s.message_id = "
        "message.message_id AND s.subject IS message.subject AND s.received_at = "
        "message.received_at AND s.size = message.size) ORDER BY id DESC");
    return TRY(db.query_list(sql, read_message_record, folder_id, source_id));
}

// In contrast to orphan_message(), the row stays in its folder and gives up its UID. Minus the id
// is unique to the row and never a server UID: row 42 gets -42, which frees the old number for
// another row.
StoreResult<void> retire_message(Database& db, std::int64_t id) {
    TRY(db.execute("UPDATE message SET orphaned = 1, uid = -id, updated_at = ?2 WHERE id = ?1", id,
                   now_unix_ms()));
    return refresh_counters_of_thread_of(db, id);
}

// The row stays live, so no counters change. It also keeps its UIDVALIDITY, which must be above 0
// for find_unplaced_message() to see it.
StoreResult<void> unplace_message(Database& db, std::int64_t id, std::int64_t folder_id) {
    TRY(db.execute("UPDATE message SET folder_id = ?2, uid = -id, updated_at = ?3 WHERE id = ?1",
                   id, folder_id, now_unix_ms()));
    return {};
}

StoreResult<std::optional<std::int64_t>> find_unplaced_message(Database& db, std::int64_t folder_id,
                                                               std::string_view message_id) {
    // Messages without a Message-ID would all match one another here, so none is looked up.
    if (message_id.empty())
        return std::optional<std::int64_t>{};
    return TRY(db.query_optional(
        "SELECT id FROM message WHERE folder_id = ?1 AND message_id = ?2 AND uid <= 0 AND "
        "uidvalidity > 0 AND orphaned = 0 ORDER BY id LIMIT 1",
        [](Statement& s) { return s.int64(0); }, folder_id, std::string(message_id)));
}

// Uses the same conditions as find_unplaced_message(), apart from the particular Message-ID, so
// false means that no lookup in this folder can succeed. Keep the two in step.
StoreResult<bool> folder_has_unplaced_messages(Database& db, std::int64_t folder_id) {
    auto found = TRY(db.query_optional(
        "SELECT 1 FROM message WHERE folder_id = ?1 AND uid <= 0 AND uidvalidity > 0 AND "
        "orphaned = 0 AND message_id <> '' LIMIT 1",
        [](Statement& s) { return s.int64(0); }, folder_id));
    return found.has_value();
}

} // namespace orvan::store
