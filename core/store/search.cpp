#include "store/search.hpp"

#include "common/time.hpp"
#include "common/try.hpp"
#include "store/case_fold.hpp"
#include "store/messages.hpp"
#include "store/text_util.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace orvan::store {

namespace {

struct Hit {
    std::int64_t message_id;
    std::int64_t thread_id;
    std::int64_t received_at;
};

// The newest 5000 live messages that the full-text index matches. Walking
// the live-message index newest first against the set of matching row ids
// answers exactly what joining every match to its row and sorting would,
// without reading a single message row.
constexpr std::string_view kFtsHits =
    "SELECT m.id, m.thread_id, m.received_at FROM message AS m "
    "WHERE m.orphaned = 0 AND m.id IN (SELECT rowid FROM message_fts WHERE message_fts MATCH ?1) "
    "ORDER BY m.received_at DESC, m.id DESC LIMIT 5000";

std::vector<std::string> attachment_name_patterns(std::string_view match) {
    std::vector<std::string> patterns;
    constexpr std::string_view kAnd = " AND ";
    std::size_t start = 0;
    for (;;) {
        std::size_t at = match.find(kAnd, start);
        std::string_view part =
            match.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        std::string_view term = trim_unicode_space(part);
        while (!term.empty() && (term.front() == '"' || term.front() == '*'))
            term.remove_prefix(1);
        while (!term.empty() && (term.back() == '"' || term.back() == '*'))
            term.remove_suffix(1);
        patterns.push_back("%" + fold_case(term) + "%");
        if (at == std::string_view::npos)
            return patterns;
        start = at + kAnd.size();
    }
}

StoreResult<std::vector<Hit>> fts_hits(Database& db, std::string_view match) {
    return TRY(db.query_list(
        kFtsHits,
        [](Statement& s) -> DbResult<Hit> {
            return Hit{TRY(s.int64(0)), TRY(s.int64(1)), TRY(s.int64(2))};
        },
        match));
}

// Whether the thread belongs to the account; absent when the row is gone.
StoreResult<std::optional<bool>> thread_in_account(Database& db, std::int64_t thread_id,
                                                   std::int64_t account_id) {
    return TRY(db.query_optional(
        "SELECT account_id = ?2 FROM thread WHERE id = ?1",
        [](Statement& s) { return s.boolean(0); }, thread_id, account_id));
}

// The highlighted snippets of the picks that the full-text index matches,
// by message id. One pass over the matches serves the whole page: a prefix
// term costs a merge of every word it covers, which a statement per line
// would repeat for every line. The unary plus keeps the id list a filter, so
// the index is not searched once per id.
StoreResult<std::unordered_map<std::int64_t, std::string>>
highlighted_snippets(Database& db, std::string_view match, const std::vector<Hit>& picks) {
    if (picks.empty())
        return std::unordered_map<std::int64_t, std::string>{};
    std::string ids = "[";
    for (const Hit& pick : picks) {
        if (ids.size() > 1)
            ids += ',';
        ids += std::to_string(pick.message_id);
    }
    ids += ']';
    auto rows = TRY(db.query_list(
        "SELECT rowid, snippet(message_fts, 4, '[', ']', '…', 16) FROM message_fts WHERE "
        "message_fts MATCH ?1 AND +rowid IN (SELECT value FROM json_each(?2))",
        [](Statement& s) -> DbResult<std::pair<std::int64_t, std::string>> {
            return std::pair{TRY(s.int64(0)), TRY(s.text(1))};
        },
        match, ids));
    return std::unordered_map<std::int64_t, std::string>(std::make_move_iterator(rows.begin()),
                                                         std::make_move_iterator(rows.end()));
}

// One result line for a pick; absent when its thread or message row is gone.
// One statement reads just the columns the line shows: the body counts by
// its size alone, so neither it nor the index text is copied out.
StoreResult<std::optional<ThreadSummary>>
build_line(Database& db, const Hit& pick, std::unordered_map<std::int64_t, std::string>& snippets) {
    auto line = TRY(db.query_optional(
        "SELECT t.unread_count, t.message_count, t.is_pinned, t.is_muted, t.last_at, "
        "t.account_id, m.subject, m.from_text, m.snippet_text, m.flags, m.has_attachments, "
        "octet_length(m.body_text) + (SELECT COALESCE(SUM(a.size), 0) FROM attachment AS a "
        "WHERE a.message_id = m.id) FROM thread AS t, message AS m WHERE t.id = ?1 AND m.id = ?2",
        [&](Statement& s) -> DbResult<ThreadSummary> {
            ThreadSummary line;
            line.thread_id = pick.thread_id;
            line.last_message_id = pick.message_id;
            line.unread_count = TRY(s.int64(0));
            line.message_count = TRY(s.int64(1));
            line.is_pinned = TRY(s.boolean(2));
            line.is_muted = TRY(s.boolean(3));
            line.last_at = TRY(s.int64(4));
            line.account_id = TRY(s.int64(5));
            line.subject = TRY(s.opt_text(6));
            line.from_text = TRY(s.text(7));
            auto snippet = snippets.find(pick.message_id);
            // Found only through an attachment name: the stored snippet.
            line.snippet = snippet != snippets.end() ? std::move(snippet->second) : TRY(s.text(8));
            line.flags = TRY(s.int64(9));
            line.has_attachments = TRY(s.boolean(10));
            line.total_size = TRY(s.int64(11));
            return line;
        },
        pick.thread_id, pick.message_id));
    return line;
}

} // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> search_attachment_names(Database& db,
                                                                           std::string_view match) {
    std::vector<std::string> patterns = attachment_name_patterns(match);
    // A term typed twice would only test every name twice.
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    // The candidates come from a scan of the attachment table, far smaller
    // than the message table, and only the messages of matching names are
    // looked up by id: the cross join keeps the planner from walking every
    // live message instead. The answer is the same as testing every message
    // for a matching attachment; DISTINCT folds a message with several
    // matching names into one.
    std::string sql = "SELECT DISTINCT m.id, m.thread_id, m.received_at FROM attachment a CROSS "
                      "JOIN message m ON m.id = a.message_id WHERE m.orphaned = 0 AND (";
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i)
            sql += " OR ";
        sql += "a.filename_folded LIKE ?" + std::to_string(i + 1);
    }
    sql += ") ORDER BY m.received_at DESC, m.id DESC";

    auto run = [&]() -> DbResult<std::vector<std::pair<std::int64_t, std::int64_t>>> {
        auto stmt = TRY(db.prepare(sql));
        for (std::size_t i = 0; i < patterns.size(); ++i)
            TRY(stmt.bind(int(i + 1), patterns[i]));
        std::vector<std::pair<std::int64_t, std::int64_t>> rows;
        while (TRY(stmt.step()))
            rows.emplace_back(TRY(stmt.int64(0)), TRY(stmt.int64(1)));
        return rows;
    };
    auto rows = run();
    return rows ? std::move(*rows) : std::vector<std::pair<std::int64_t, std::int64_t>>{};
}

StoreResult<std::vector<ThreadSummary>>
search_thread_summaries(Database& db, std::string_view match,
                        std::optional<std::int64_t> account_id, std::int64_t offset,
                        std::int64_t limit) {
    std::vector<Hit> hits = TRY(fts_hits(db, match));
    std::int64_t now = std::max<std::int64_t>(now_unix_ms(), 0);
    for (auto [message_id, thread_id] : search_attachment_names(db, match))
        hits.push_back(Hit{message_id, thread_id, now});
    if (hits.size() >= 2)
        std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
            if (a.received_at != b.received_at)
                return a.received_at > b.received_at;
            return a.message_id > b.message_id;
        });

    std::vector<ThreadSummary> lines;
    if (limit == 0)
        return lines;
    auto full = [&](std::size_t picks) { return limit > 0 && picks >= std::size_t(limit); };
    std::unordered_set<std::int64_t> seen;
    std::vector<Hit> picks;
    std::int64_t skipped = 0;
    for (const Hit& hit : hits) {
        if (!seen.insert(hit.thread_id).second)
            continue;
        if (account_id) {
            auto belongs = TRY(thread_in_account(db, hit.thread_id, *account_id));
            if (!belongs || !*belongs)
                continue;
        }
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        picks.push_back(hit);
        if (full(picks.size()))
            break;
    }

    auto snippets = TRY(highlighted_snippets(db, match, picks));
    for (const Hit& pick : picks) {
        auto line = TRY(build_line(db, pick, snippets));
        if (line)
            lines.push_back(std::move(*line));
    }
    repair_summary_snippets(db, lines);
    return lines;
}

StoreResult<std::int64_t> count_search_threads(Database& db, std::string_view match,
                                               std::optional<std::int64_t> account_id) {
    std::vector<Hit> hits = TRY(fts_hits(db, match));
    std::unordered_set<std::int64_t> threads;
    for (const Hit& hit : hits)
        threads.insert(hit.thread_id);
    for (auto [message_id, thread_id] : search_attachment_names(db, match))
        threads.insert(thread_id);
    if (!account_id)
        return std::int64_t(threads.size());
    std::int64_t count = 0;
    for (std::int64_t thread : threads) {
        auto belongs = TRY(thread_in_account(db, thread, *account_id));
        count += belongs && *belongs;
    }
    return count;
}

} // namespace orvan::store
