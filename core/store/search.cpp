#include "store/search.hpp"

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/try.hpp"
#include "common/utf.hpp"
#include "store/case_fold.hpp"
#include "store/messages.hpp"
#include "store/text_util.hpp"
#include "store/word_starts.hpp"

#include <algorithm>
#include <iterator>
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

bool newer(const Hit& a, const Hit& b) {
    if (a.received_at != b.received_at)
        return a.received_at > b.received_at;
    return a.message_id > b.message_id;
}

constexpr std::string_view kAnd = " AND ";

// The expression cut at each " AND ".
std::vector<std::string_view> and_pieces(std::string_view match) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        std::size_t at = match.find(kAnd, start);
        if (at == std::string_view::npos) {
            pieces.push_back(match.substr(start));
            return pieces;
        }
        pieces.push_back(match.substr(start, at - start));
        start = at + kAnd.size();
    }
}

// The pieces of an expression made only of quoted terms joined by " AND ",
// as build_fts_query makes them ("\"word\"*", "\"北京\""), in order; none
// for any other expression.
std::optional<std::vector<std::string_view>> and_terms(std::string_view match) {
    std::vector<std::string_view> terms = and_pieces(match);
    for (std::string_view piece : terms) {
        if (piece.size() < 3 || piece.front() != '"')
            return std::nullopt;
        std::size_t close = piece.find('"', 1);
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        std::string_view rest = piece.substr(close + 1);
        if (!rest.empty() && rest != "*")
            return std::nullopt;
    }
    return terms;
}

bool plain_word(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Whether the index holds a word that starts with `word` and is longer.
StoreResult<bool> has_longer_word(Database& db, const std::string& word) {
    // Index words never hold a byte below 0x01, so the longer ones lie from
    // the word plus 0x01 up to the word with its last letter raised by one.
    std::string from = word + '\x01';
    std::string to = word;
    ++to.back();
    auto found = TRY(db.query_optional(
        "SELECT 1 FROM temp.search_words WHERE term >= ?1 AND term < ?2 LIMIT 1",
        [](Statement& s) { return s.int64(0); }, from, to));
    return found.has_value();
}

// An expression the index answers faster and that matches the same rows:
// repeated terms dropped, and a prefix term that covers no longer word of
// the index made an exact term. The index reads the list of an exact term as
// it goes and skips through it; for a prefix term it first copies out the
// merged lists of every word the prefix covers, a large copy for a common
// word.
StoreResult<std::string> fast_expression(Database& db, std::string_view match) {
    auto terms = and_terms(match);
    if (!terms)
        return std::string(match);
    TRY(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_words USING "
                "fts5vocab(main, message_fts, 'row')"));
    std::string out;
    std::unordered_set<std::string_view> seen;
    for (std::string_view term : *terms) {
        if (!seen.insert(term).second)
            continue;
        if (term.ends_with("\"*")) {
            std::string word(term.substr(1, term.size() - 3));
            if (plain_word(word) && !TRY(has_longer_word(db, word)))
                term.remove_suffix(1);
        }
        if (!out.empty())
            out += kAnd;
        out += term;
    }
    return out;
}

// The covering index of each message's search order by id, and the live
// messages' time order. A statement names the index it must use; should the
// index be missing (its creation at open failed), the statement runs without
// the hint: slower, same rows.
constexpr std::string_view kByIdIndex = "idx_message_search_key";
constexpr std::string_view kByTimeIndex = "idx_message_live_time";

DbResult<Statement> prepare_hinted(Database& db, std::string sql, std::string_view index) {
    std::string hint = " INDEXED BY " + std::string(index);
    bool present = TRY(db.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                    "name = ?1",
                                    index)) > 0;
    std::size_t at = sql.find(hint);
    if (!present && at != std::string::npos)
        sql.erase(at, hint.size());
    return db.cached(sql);
}

// A term for every word that starts with two ASCII letters or digits
// ("ab"*): the index of word starts answers it with one list, where the
// full-text index merges the lists of every word it covers.
bool asks_word_start(std::string_view term) {
    return term.size() == 5 && term.front() == '"' && term.ends_with("\"*") &&
           is_word_start(term.substr(1, 2));
}

// Ids of the messages the full-text index matches, ascending. The terms that
// ask for a word start go to the index of word starts, which finds exactly
// the rows the full-text index would for them; the rest to the full-text
// index; a row must be found by both.
StoreResult<std::vector<std::int64_t>> matching_ids(Database& db, std::string_view match) {
    std::string starts, rest;
    auto add = [](std::string& to, std::string_view term) {
        if (!to.empty())
            to += kAnd;
        to += term;
    };
    if (auto terms = and_terms(match)) {
        for (std::string_view term : *terms) {
            if (asks_word_start(term))
                add(starts, term.substr(0, 4)); // "ab", asked as a whole start
            else
                add(rest, term);
        }
    } else {
        rest = std::string(match);
    }
    auto ids_from = [&](const char* sql, const std::string& expression) {
        return db.query_list(
            sql, [](Statement& s) { return s.int64(0); }, expression);
    };
    std::vector<std::int64_t> ids;
    if (!starts.empty())
        ids = TRY(ids_from("SELECT rowid FROM message_word_starts WHERE message_word_starts "
                           "MATCH ?1 ORDER BY rowid",
                           starts));
    if (rest.empty())
        return ids;
    auto found = TRY(ids_from("SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER "
                              "BY rowid",
                              TRY(fast_expression(db, rest))));
    if (starts.empty())
        return found;
    std::vector<std::int64_t> both;
    std::set_intersection(ids.begin(), ids.end(), found.begin(), found.end(),
                          std::back_inserter(both));
    return both;
}

// Reading the order key of one message by id costs about as much as stepping
// over this many entries of the time order.
constexpr double kLookupSteps = 4.0;

// The newest kSearchHitLimit live messages among `ids` (ascending), newest
// first. Two ways give the same answer: few ids are each looked up and
// sorted; many are found by walking the time order newest first until
// enough turn up, which a common word ends early.
StoreResult<std::vector<Hit>> newest_hits(Database& db, const std::vector<std::int64_t>& ids) {
    std::vector<Hit> hits;
    if (ids.empty())
        return hits;
    // The highest id stands in for the number of messages: one seek where
    // counting them would read the whole index.
    double messages = double(TRY(db.query_int("SELECT COALESCE(MAX(id), 0) FROM message")));
    double n = double(ids.size());
    double walk = std::min(messages, double(kSearchHitLimit) * messages / n);
    if (n * kLookupSteps <= walk) {
        std::string list = "[";
        for (std::int64_t id : ids) {
            if (list.size() > 1)
                list += ',';
            list += std::to_string(id);
        }
        list += ']';
        auto stmt = TRY(prepare_hinted(
            db,
            "SELECT m.id, m.thread_id, m.received_at FROM json_each(?1) AS j CROSS JOIN message "
            "AS m INDEXED BY idx_message_search_key ON m.id = j.value WHERE m.orphaned = 0",
            kByIdIndex));
        TRY(stmt.bind(1, list));
        while (TRY(stmt.step()))
            hits.push_back(Hit{TRY(stmt.int64(0)), TRY(stmt.int64(1)), TRY(stmt.int64(2))});
        std::size_t keep = std::min<std::size_t>(hits.size(), std::size_t(kSearchHitLimit));
        std::partial_sort(hits.begin(), hits.begin() + std::ptrdiff_t(keep), hits.end(), newer);
        hits.resize(keep);
        return hits;
    }
    // The index keeps equal times in thread order, not in id order, and
    // asking it for id order as well would sort every run of equal times on
    // the way. So the walk takes the time order alone, goes on to the end of
    // the time at which the limit is reached, and ties are put in id order
    // here.
    auto stmt = TRY(prepare_hinted(
        db,
        "SELECT id, thread_id, received_at FROM message INDEXED BY idx_message_live_time WHERE "
        "orphaned = 0 ORDER BY received_at DESC",
        kByTimeIndex));
    while (TRY(stmt.step())) {
        std::int64_t received_at = TRY(stmt.int64(2));
        if (hits.size() >= std::size_t(kSearchHitLimit) && received_at != hits.back().received_at)
            break;
        std::int64_t id = TRY(stmt.int64(0));
        if (std::binary_search(ids.begin(), ids.end(), id))
            hits.push_back(Hit{id, TRY(stmt.int64(1)), received_at});
    }
    std::sort(hits.begin(), hits.end(), newer);
    hits.resize(std::min<std::size_t>(hits.size(), std::size_t(kSearchHitLimit)));
    return hits;
}

std::vector<std::string> attachment_name_patterns(std::string_view match) {
    std::vector<std::string> patterns;
    for (std::string_view part : and_pieces(match)) {
        std::string_view term = trim_unicode_space(part);
        while (!term.empty() && (term.front() == '"' || term.front() == '*'))
            term.remove_prefix(1);
        while (!term.empty() && (term.back() == '"' || term.back() == '*'))
            term.remove_suffix(1);
        patterns.push_back(concat({"%", fold_case(term), "%"}));
    }
    return patterns;
}

// How the attachment-name index finds the names a term may be in. It holds
// every run of three characters of each name, and every one or two
// characters of a name begin such a run. A term's characters between its
// "%" and "_" are runs every matching name holds: those of three characters
// or more are asked as phrases, all of which a name must hold; without one,
// the longest shorter run is asked by the runs it begins. A term with no
// character besides "%" and "_" can match any name, and the names are
// scanned.
struct NameLookup {
    std::string phrases; // a full-text expression, or empty
    std::string prefix;  // when there is no phrase
};

std::optional<NameLookup> name_lookup(std::string_view term) {
    NameLookup lookup;
    std::size_t start = 0;
    while (start <= term.size()) {
        std::size_t end = term.find_first_of("%_", start);
        if (end == std::string_view::npos)
            end = term.size();
        std::string_view run = term.substr(start, end - start);
        std::size_t chars = 0;
        for (std::size_t pos = 0; pos < run.size(); ++chars)
            (void)next_utf8(run, pos);
        if (chars >= 3) {
            if (!lookup.phrases.empty())
                lookup.phrases += " AND ";
            lookup.phrases += '"';
            for (char c : run) {
                lookup.phrases += c;
                if (c == '"')
                    lookup.phrases += '"';
            }
            lookup.phrases += '"';
        } else if (run.size() > lookup.prefix.size()) {
            lookup.prefix = std::string(run);
        }
        start = end + 1;
    }
    if (!lookup.phrases.empty())
        lookup.prefix.clear();
    else if (lookup.prefix.empty())
        return std::nullopt;
    return lookup;
}

// Whether the thread belongs to the account; absent when the row is gone.
StoreResult<std::optional<bool>> thread_in_account(Database& db, std::int64_t thread_id,
                                                   std::int64_t account_id) {
    return TRY(db.query_optional(
        "SELECT account_id = ?2 FROM thread WHERE id = ?1",
        [](Statement& s) { return s.boolean(0); }, thread_id, account_id));
}

// One result line for a pick, with the message's stored snippet; absent when
// its thread or message row is gone. One statement reads just the columns
// the line shows: the body counts by its size alone, so neither it nor the
// index text is copied out.
StoreResult<std::optional<ThreadSummary>> build_line(Database& db, const Hit& pick) {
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
            line.snippet = TRY(s.text(8));
            line.flags = TRY(s.int64(9));
            line.has_attachments = TRY(s.boolean(10));
            line.total_size = TRY(s.int64(11));
            return line;
        },
        pick.thread_id, pick.message_id));
    return line;
}

using Highlights = std::unordered_map<std::int64_t, std::string>;

// The highlights of the given lines straight from the full-text index. The
// unary plus keeps the id list a filter, so the index is not searched once
// per id (for a prefix term each search merges every word it covers).
StoreResult<void> highlight_from_index(Database& db, std::string_view match,
                                       const std::vector<const ThreadSummary*>& lines,
                                       Highlights& out) {
    if (lines.empty())
        return {};
    std::string ids = "[";
    for (const ThreadSummary* line : lines) {
        if (ids.size() > 1)
            ids += ',';
        ids += std::to_string(line->last_message_id);
    }
    ids += ']';
    auto rows = TRY(db.query_list(
        "SELECT rowid, snippet(message_fts, 4, '[', ']', '…', 16) FROM message_fts WHERE "
        "message_fts MATCH ?1 AND +rowid IN (SELECT value FROM json_each(?2))",
        [](Statement& s) -> DbResult<std::pair<std::int64_t, std::string>> {
            return std::pair{TRY(s.int64(0)), TRY(s.text(1))};
        },
        match, ids));
    for (auto& [id, text] : rows)
        out[id] = std::move(text);
    return {};
}

// The highlights of the page's lines made on a small in-memory index of just
// their snippet texts. The highlight of a row depends only on that column's
// text and on where the expression's terms occur in it; a second column
// holding the terms themselves makes every copied row match, as its original
// did. This costs a few rows' work where asking the big index costs a full
// match of the expression again.
StoreResult<void> highlight_in_memory(Database& db, std::string_view match,
                                      const std::vector<std::string_view>& terms,
                                      const std::vector<const ThreadSummary*>& lines,
                                      Highlights& out) {
    if (lines.empty())
        return {};
    TRY(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_highlight USING "
                "fts5(snippet_text, terms, tokenize='unicode61')"));
    std::string words;
    for (std::string_view term : terms) {
        std::size_t close = term.find('"', 1);
        if (!words.empty())
            words += ' ';
        words += term.substr(1, close - 1);
    }
    // One savepoint, rolled back: the small index is filled and read in
    // memory and never written out, not even as a segment per row.
    TRY(db.exec("SAVEPOINT search_highlight"));
    auto work = [&]() -> DbResult<std::vector<std::pair<std::int64_t, std::string>>> {
        TRY(db.execute("DELETE FROM temp.search_highlight"));
        for (const ThreadSummary* line : lines)
            TRY(db.execute("INSERT INTO temp.search_highlight(rowid, snippet_text, terms) "
                           "VALUES (?1, ?2, ?3)",
                           line->last_message_id, line->snippet, words));
        auto rows = TRY(db.query_list(
            "SELECT rowid, snippet(search_highlight, 0, '[', ']', '…', 16) FROM "
            "temp.search_highlight WHERE search_highlight MATCH ?1",
            [](Statement& s) -> DbResult<std::pair<std::int64_t, std::string>> {
                return std::pair{TRY(s.int64(0)), TRY(s.text(1))};
            },
            match));
        return rows;
    };
    auto rows = work();
    // Nothing of it is kept either way.
    (void)db.exec("ROLLBACK TO search_highlight; RELEASE search_highlight");
    if (!rows)
        return std::unexpected(StoreError(rows.error()));
    for (auto& [id, text] : *rows)
        out[id] = std::move(text);
    return {};
}

// Replaces the stored snippet of each line found through the full-text index
// by its highlight; a line found only through an attachment name keeps it.
StoreResult<void> highlight_lines(Database& db, std::string_view match,
                                  const std::vector<std::int64_t>& text_ids,
                                  std::vector<ThreadSummary>& lines) {
    std::vector<const ThreadSummary*> wanted;
    for (const ThreadSummary& line : lines)
        if (std::binary_search(text_ids.begin(), text_ids.end(), line.last_message_id))
            wanted.push_back(&line);
    Highlights highlights;
    if (auto terms = and_terms(match)) {
        TRY(highlight_in_memory(db, match, *terms, wanted, highlights));
        // A term the small index reads otherwise than the big one would leave
        // its row out; the big index then answers for that row.
        std::erase_if(wanted, [&](const ThreadSummary* line) {
            return highlights.contains(line->last_message_id);
        });
    }
    TRY(highlight_from_index(db, match, wanted, highlights));
    for (ThreadSummary& line : lines)
        if (auto it = highlights.find(line.last_message_id); it != highlights.end())
            line.snippet = std::move(it->second);
    return {};
}

// The candidates of a search, best first, and the ids of the messages the
// full-text index matched (ascending).
struct Candidates {
    std::vector<Hit> hits;
    std::vector<std::int64_t> text_ids;
};

StoreResult<Candidates> candidates(Database& db, std::string_view match, bool ranked) {
    Candidates c;
    c.text_ids = TRY(matching_ids(db, match));
    c.hits = TRY(newest_hits(db, c.text_ids));
    std::int64_t now = std::max<std::int64_t>(now_unix_ms(), 0);
    for (auto [message_id, thread_id] : search_attachment_names(db, match))
        c.hits.push_back(Hit{message_id, thread_id, now});
    if (ranked && c.hits.size() >= 2)
        std::stable_sort(c.hits.begin(), c.hits.end(), newer);
    return c;
}

} // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> search_attachment_names(Database& db,
                                                                           std::string_view match) {
    std::vector<std::string> patterns = attachment_name_patterns(match);
    // A term typed twice would only test every name twice.
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());

    // Where the name index can answer for every term, it gives the few names
    // that may match, and only those are tested; otherwise every name is.
    // Either way each name is tested by the same patterns, so the answer is
    // the same as testing every message for a matching attachment.
    std::vector<NameLookup> lookups;
    for (const std::string& pattern : patterns) {
        auto lookup = name_lookup(std::string_view(pattern).substr(1, pattern.size() - 2));
        if (!lookup) {
            lookups.clear();
            break;
        }
        lookups.push_back(std::move(*lookup));
    }

    // The message of each name found is looked up in the covering index of
    // the messages' order by id rather than in its row, which carries the
    // whole body: the cross join keeps the planner from walking every live
    // message instead. A common word or extension finds thousands of names;
    // their messages are put in order and a message with several matching
    // names folded into one here, where the engine would fill two temporary
    // trees for it.
    auto statement = [&](bool indexed, std::vector<std::string>& values) {
        std::string sql = "SELECT m.id, m.thread_id, m.received_at FROM attachment a "
                          "CROSS JOIN message m INDEXED BY idx_message_search_key ON m.id = "
                          "a.message_id WHERE ";
        values = patterns;
        if (indexed) {
            sql += "a.id IN (";
            for (std::size_t i = 0; i < lookups.size(); ++i) {
                const NameLookup& lookup = lookups[i];
                if (i)
                    sql += " UNION ";
                std::string at = std::to_string(values.size() + 1);
                if (!lookup.phrases.empty()) {
                    sql += "SELECT rowid FROM attachment_name_index WHERE attachment_name_index "
                           "MATCH ?" +
                           at;
                    values.push_back(lookup.phrases);
                } else {
                    // Every run of the index that begins with the characters:
                    // UTF-8 has no byte 0xFF, so none of them sorts at or
                    // above the characters followed by it.
                    sql += "SELECT doc FROM temp.attachment_name_runs WHERE term >= ?" + at +
                           " AND term < ?" + std::to_string(values.size() + 2);
                    values.push_back(lookup.prefix);
                    values.push_back(lookup.prefix + '\xff');
                }
            }
            sql += ") AND ";
        }
        sql += "m.orphaned = 0 AND (";
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            if (i)
                sql += " OR ";
            sql += "a.filename_folded LIKE ?" + std::to_string(i + 1);
        }
        return sql + ")";
    };
    auto run = [&](bool indexed) -> DbResult<std::vector<Hit>> {
        if (indexed)
            TRY(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.attachment_name_runs USING "
                        "fts5vocab(main, attachment_name_index, 'instance')"));
        std::vector<std::string> values;
        auto stmt = TRY(prepare_hinted(db, statement(indexed, values), kByIdIndex));
        for (std::size_t i = 0; i < values.size(); ++i)
            TRY(stmt.bind(int(i + 1), values[i]));
        std::vector<Hit> hits;
        while (TRY(stmt.step()))
            hits.push_back(Hit{TRY(stmt.int64(0)), TRY(stmt.int64(1)), TRY(stmt.int64(2))});
        return hits;
    };
    auto hits = run(!lookups.empty());
    // Should the index be out of reach, the names are scanned: slower, same
    // rows.
    if (!hits && !lookups.empty())
        hits = run(false);
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    if (!hits)
        return rows;
    std::sort(hits->begin(), hits->end(), newer);
    rows.reserve(hits->size());
    for (const Hit& hit : *hits)
        if (rows.empty() || rows.back().first != hit.message_id)
            rows.emplace_back(hit.message_id, hit.thread_id);
    return rows;
}

StoreResult<std::vector<ThreadSummary>>
search_thread_summaries(Database& db, std::string_view match,
                        std::optional<std::int64_t> account_id, std::int64_t offset,
                        std::int64_t limit) {
    Candidates found = TRY(candidates(db, match, true));

    std::vector<ThreadSummary> lines;
    if (limit == 0)
        return lines;
    auto full = [&](std::size_t picks) { return limit > 0 && picks >= std::size_t(limit); };
    std::unordered_set<std::int64_t> seen;
    std::vector<Hit> picks;
    std::int64_t skipped = 0;
    for (const Hit& hit : found.hits) {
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

    for (const Hit& pick : picks) {
        auto line = TRY(build_line(db, pick));
        if (line)
            lines.push_back(std::move(*line));
    }
    TRY(highlight_lines(db, match, found.text_ids, lines));
    repair_summary_snippets(db, lines);
    return lines;
}

StoreResult<std::int64_t> count_search_threads(Database& db, std::string_view match,
                                               std::optional<std::int64_t> account_id) {
    Candidates found = TRY(candidates(db, match, false));
    std::unordered_set<std::int64_t> threads;
    for (const Hit& hit : found.hits)
        threads.insert(hit.thread_id);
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
