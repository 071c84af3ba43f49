#include "store/threads.hpp"

#include "common/try.hpp"
#include "mail/body.hpp"
#include "mail/html_text.hpp"
#include "store/messages.hpp"
#include "store/text_util.hpp"
#include "store/tokenize.hpp"

#include <string>

namespace orvan::store {

namespace {

// The page of threads is chosen first, from the thread list's index (and,
// for a folder, the covering index of a thread's live messages); only the
// lines of that page then read their shown message. Reading the shown
// message, a row that carries a whole body, for every line skipped by the
// offset made deep pages cost one page of the message table per skipped
// line. The lines, their order and their columns are those of the plain
// join: the order key (pinned, last_at, id) is unique, so sorting the page
// again yields the same order.
std::string list_statement(bool with_folder) {
    std::string sql =
        "SELECT t.id, t.account_id, t.unread_count, t.message_count, t.is_pinned, t.is_muted, "
        "t.last_at, COALESCE(m.id, 0), m.subject, m.from_text, m.snippet_text, "
        "COALESCE(m.flags, 0), COALESCE(m.has_attachments, 0), "
        "COALESCE(LENGTH(CAST(m.body_text AS BLOB)), 0) + COALESCE((SELECT SUM(size) FROM "
        "attachment WHERE message_id = m.id), 0) FROM (SELECT id FROM thread WHERE "
        "account_id = ?1 ";
    if (with_folder)
        sql += "AND EXISTS(SELECT 1 FROM message mm WHERE mm.thread_id = thread.id AND "
               "mm.folder_id = ?4 AND mm.orphaned = 0) ";
    sql += "ORDER BY is_pinned DESC, last_at DESC, id DESC LIMIT ?2 OFFSET ?3) page "
           "JOIN thread t ON t.id = page.id LEFT JOIN message m ON m.id = (SELECT id FROM "
           "message WHERE thread_id = t.id AND orphaned = 0 ";
    if (with_folder)
        sql += "AND folder_id = ?4 ";
    sql += "ORDER BY received_at DESC, id DESC LIMIT 1) "
           "ORDER BY t.is_pinned DESC, t.last_at DESC, t.id DESC";
    return sql;
}

// The threads of the trash view: those of the trash folder (?2), and those
// whose newest live message is marked deleted, found from the few marked
// messages (their partial index) rather than from every thread.
constexpr std::string_view kTrashViewThreads =
    "SELECT thread_id FROM message WHERE folder_id = ?2 AND orphaned = 0 UNION "
    "SELECT d.thread_id FROM message d WHERE d.account_id = ?1 AND d.orphaned = 0 AND "
    "(d.flags & 8) != 0 AND d.id = (SELECT id FROM message WHERE thread_id = d.thread_id AND "
    "orphaned = 0 ORDER BY received_at DESC, id DESC LIMIT 1)";

std::string trash_view_statement() {
    return "SELECT t.id, t.account_id, t.unread_count, t.message_count, t.is_pinned, "
           "t.is_muted, t.last_at, COALESCE(m.id, 0), m.subject, m.from_text, m.snippet_text, "
           "COALESCE(m.flags, 0), COALESCE(m.has_attachments, 0), "
           "COALESCE(LENGTH(CAST(m.body_text AS BLOB)), 0) + COALESCE((SELECT SUM(size) FROM "
           "attachment WHERE message_id = m.id), 0) FROM (SELECT id FROM thread WHERE "
           "account_id = ?1 AND id IN (" +
           std::string(kTrashViewThreads) +
           ") ORDER BY is_pinned DESC, last_at DESC, id DESC LIMIT ?3 OFFSET ?4) page "
           "JOIN thread t ON t.id = page.id LEFT JOIN message m ON m.id = COALESCE((SELECT id "
           "FROM message WHERE thread_id = t.id AND orphaned = 0 AND folder_id = ?2 ORDER BY "
           "received_at DESC, id DESC LIMIT 1), (SELECT id FROM message WHERE thread_id = t.id "
           "AND orphaned = 0 ORDER BY received_at DESC, id DESC LIMIT 1)) "
           "ORDER BY t.is_pinned DESC, t.last_at DESC, t.id DESC";
}

DbResult<ThreadSummary> read_summary(const Statement& s) {
    ThreadSummary t;
    t.thread_id = TRY(s.int64(0));
    t.account_id = TRY(s.int64(1));
    t.unread_count = TRY(s.int64(2));
    t.message_count = TRY(s.int64(3));
    t.is_pinned = TRY(s.boolean(4));
    t.is_muted = TRY(s.boolean(5));
    t.last_at = TRY(s.int64(6));
    t.last_message_id = TRY(s.int64(7));
    t.subject = TRY(s.opt_text(8));
    t.from_text = TRY(s.opt_text(9)).value_or("");
    t.snippet = TRY(s.opt_text(10)).value_or("");
    t.flags = TRY(s.int64(11));
    t.has_attachments = TRY(s.boolean(12));
    t.total_size = TRY(s.int64(13));
    return t;
}

void repair_one(Database& db, ThreadSummary& summary) {
    bool css = mail::looks_like_css_residue(summary.snippet);
    bool mime = !css && mail::looks_like_raw_mime(summary.snippet);
    if (!css && !mime)
        return;
    if (summary.last_message_id <= 0)
        return;
    auto record = get_message_record(db, summary.last_message_id);
    if (!record || !*record)
        return;
    const MessageRecord& message = **record;
    if (css) {
        bool body_is_residue = mail::looks_like_css_residue(message.body_text);
        std::string cleaned =
            body_is_residue ? mail::strip_css_residue(message.body_text) : message.body_text;
        summary.snippet = make_snippet(cleaned);
        // The cleaner cuts whole brace blocks, which can take real text with
        // them; the stored body is therefore only replaced when nothing but
        // residue was there. A header-only row keeps its state: its body is
        // still to be fetched.
        if (body_is_residue && trim_unicode_space(cleaned).empty() &&
            message.fetch_state == FetchState::Full)
            (void)store_message_body(db, message.id, "");
        return;
    }
    mail::RepairedBody repaired = mail::repair_raw_body(message.body_text);
    summary.snippet = mail::looks_like_raw_mime(repaired.text) ? make_snippet(message.body_text)
                                                               : make_snippet(repaired.text);
}

} // namespace

StoreResult<std::vector<ThreadSummary>> list_thread_summaries(Database& db, std::int64_t account_id,
                                                              std::optional<std::int64_t> folder_id,
                                                              std::int64_t offset,
                                                              std::int64_t limit) {
    static const std::string with_folder = list_statement(true);
    static const std::string without_folder = list_statement(false);
    std::vector<ThreadSummary> page;
    if (folder_id)
        page = TRY(db.query_list(with_folder, read_summary, account_id, limit, offset, *folder_id));
    else
        page = TRY(db.query_list(without_folder, read_summary, account_id, limit, offset));
    repair_summary_snippets(db, page);
    return page;
}

StoreResult<std::int64_t> count_threads(Database& db, std::int64_t account_id,
                                        std::optional<std::int64_t> folder_id) {
    if (folder_id)
        return TRY(db.query_int("SELECT COUNT(*) FROM thread t WHERE t.account_id = ?1 AND "
                                "EXISTS(SELECT 1 FROM message mm WHERE mm.thread_id = t.id AND "
                                "mm.folder_id = ?2 AND mm.orphaned = 0)",
                                account_id, *folder_id));
    return TRY(db.query_int("SELECT COUNT(*) FROM thread t WHERE t.account_id = ?1 ", account_id));
}

StoreResult<std::vector<ThreadSummary>> list_trash_view(Database& db, std::int64_t account_id,
                                                        std::int64_t trash_folder_id,
                                                        std::int64_t offset, std::int64_t limit) {
    static const std::string sql = trash_view_statement();
    auto page = TRY(db.query_list(sql, read_summary, account_id, trash_folder_id, limit, offset));
    repair_summary_snippets(db, page);
    return page;
}

StoreResult<std::int64_t> count_trash_view(Database& db, std::int64_t account_id,
                                           std::int64_t trash_folder_id) {
    static const std::string sql = "SELECT COUNT(*) FROM thread WHERE account_id = ?1 AND id IN (" +
                                   std::string(kTrashViewThreads) + ")";
    return TRY(db.query_int(sql, account_id, trash_folder_id));
}

void repair_summary_snippets(Database& db, std::vector<ThreadSummary>& summaries) {
    for (ThreadSummary& summary : summaries)
        repair_one(db, summary);
}

} // namespace orvan::store
