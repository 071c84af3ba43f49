#include "store/threading.hpp"

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/try.hpp"
#include "common/utf.hpp"
#include "store/messages.hpp"
#include "store/text_util.hpp"
#include "store/tokenize.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace orvan::store {

namespace {

constexpr std::array<std::string_view, 5> kSubjectPrefixes = {"re:", "fw:", "fwd:", "回复：",
                                                              "转发："};

std::string lower_unicode(std::string_view text) {
    // Most subjects are ASCII, whose lower case is that of its letters: the
    // conversion to UTF-16 and back is for the others.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string_view trim_leading_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_space(next_utf8(text, next)))
            break;
        pos = next;
    }
    return text.substr(pos);
}

std::vector<std::string> reference_candidates(const NewMessage& m) {
    std::vector<std::string> out;
    if (m.refs) {
        auto refs = nlohmann::json::parse(*m.refs, nullptr, false);
        if (!refs.is_discarded() && refs.is_array()) {
            bool all_strings = true;
            for (const auto& item : refs)
                all_strings = all_strings && item.is_string();
            if (all_strings)
                for (const auto& item : refs)
                    out.push_back(item.get<std::string>());
        }
    }
    if (m.in_reply_to && !trim_unicode_space(*m.in_reply_to).empty())
        out.push_back(*m.in_reply_to);
    return out;
}

// The thread a new message joins, and whether it was made for it.
struct ChosenThread {
    std::int64_t id = 0;
    bool fresh = false;
};

// `next_id` is the id the message's row is to take, once known: a thread
// made for the message names it as its root at once, instead of being
// updated after the row is in.
StoreResult<ChosenThread> choose_thread(Database& db, const NewMessage& m,
                                        const std::string& norm_subject,
                                        std::optional<std::int64_t>& next_id) {
    for (const std::string& candidate : reference_candidates(m)) {
        auto found = TRY(db.query_optional(
            "SELECT thread_id FROM message WHERE account_id = ?1 AND message_id = ?2 AND "
            "orphaned = 0 LIMIT 1",
            [](Statement& s) { return s.int64(0); }, m.account_id, candidate));
        if (found)
            return ChosenThread{*found, false};
    }
    if (!norm_subject.empty()) {
        auto found = TRY(db.query_optional(
            "SELECT id FROM thread WHERE account_id = ?1 AND norm_subject = ?2 "
            "ORDER BY last_at DESC LIMIT 1",
            [](Statement& s) { return s.int64(0); }, m.account_id, norm_subject));
        if (found)
            return ChosenThread{*found, false};
    }
    // The new message is all the thread holds: its counters, times and root
    // follow from the message alone and go in with the row, so that the
    // thread's indexes on its time are written once.
    if (!next_id)
        next_id = TRY(db.query_int("SELECT COALESCE(MAX(id), 0) + 1 FROM message"));
    TRY(db.execute("INSERT INTO thread(account_id, norm_subject, message_count, unread_count, "
                   "first_at, last_at, root_message_id) VALUES (?1, ?2, 1, ?3, ?4, ?4, ?5)",
                   m.account_id, BorrowedText{norm_subject}, (m.flags & kFlagSeen) == 0 ? 1 : 0,
                   m.received_at, *next_id));
    return ChosenThread{db.last_insert_rowid(), true};
}

// The snippet the message carries, else one made from its body into `made`.
const std::string& snippet_of(const NewMessage& m, std::string& made) {
    if (!m.snippet_text.empty())
        return m.snippet_text;
    made = make_snippet(m.body_text);
    return made;
}

// The row of `id` into the full-text index and the index of word starts,
// inserted from `m` with its snippet `snippet`. Only the indexed columns are
// given: the others are read from the row when a search asks for them.
StoreResult<void> add_index_entry(Database& db, std::int64_t id, const NewMessage& m,
                                  const std::string& snippet) {
    // Made before the statements, so that they outlive their binding.
    std::string made;
    std::optional<WordStartSet> made_starts;
    if (!m.fts_tokens)
        made = message_fts_tokens(m.subject.value_or(""), m.from_text, m.recipients, m.body_text,
                                  made_starts.emplace());
    const std::string& words = m.fts_tokens ? *m.fts_tokens : made;
    // Words made with their starts noted are not read again for them.
    const std::optional<WordStartSet>& noted = m.fts_tokens ? m.fts_token_starts : made_starts;
    const std::string starts =
        noted ? db.word_starts().of_row(m.subject.value_or(""), snippet, *noted)
              : db.word_starts().of_row(m.subject.value_or(""), snippet, words,
                                        WordStarts::Words::Made);
    auto stmt = TRY(db.cached("INSERT INTO message_fts(rowid, subject, snippet_text, fts_tokens) "
                              "VALUES (?1, ?2, ?3, ?4)"));
    TRY(stmt.bind_all(id, borrowed(m.subject), BorrowedText{snippet}, BorrowedText{words}));
    TRY(stmt.run());
    auto starts_stmt =
        TRY(db.cached("INSERT INTO message_word_starts(rowid, starts) VALUES (?1, ?2)"));
    TRY(starts_stmt.bind_all(id, starts));
    TRY(starts_stmt.run());
    return {};
}

// Sets the connection's deferral of full-text entries for its lifetime and
// puts back what it was.
class DeferralSetting {
public:
    DeferralSetting(Database& db, bool deferred) : db_(db), before_(db.fts_deferred()) {
        db_.set_fts_deferred(deferred);
    }
    ~DeferralSetting() { db_.set_fts_deferred(before_); }
    DeferralSetting(const DeferralSetting&) = delete;
    DeferralSetting& operator=(const DeferralSetting&) = delete;

private:
    Database& db_;
    bool before_;
};

// The row keeps no index words (they would double a long body's bytes): a
// connection that defers the entry leaves it to its caller, else it is
// given here from `m` at once, so the trigger need not make the words again.
// The row takes the id `id` when given, else the next free one.
StoreResult<std::int64_t> insert_message_row(Database& db, const NewMessage& m,
                                             std::int64_t thread_id,
                                             std::optional<std::int64_t> id) {
    std::string made;
    const std::string& snippet = snippet_of(m, made);
    const bool index_now = !db.fts_deferred();
    DeferralSetting deferral(db, true);
    auto stmt = TRY(db.cached(
        "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, modseq, message_id, "
        "in_reply_to, refs, subject, from_text, recipients, body_text, snippet_text, fts_tokens, "
        "from_json, to_json, cc_json, bcc_json, reply_to_json, sent_at, received_at, size, flags, "
        "has_attachments, body_html_ref, raw_ref, thread_id, fetch_state, risk_flags, "
        "auth_results, flags_changed_at, orphaned, created_at, updated_at, id) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,"
        "?24,?25,?26,?27,?28,?29,?30,?31,NULL,0,?32,?32,?33)"));
    // Every text is read where it lies: `m` and `snippet` outlive the
    // statement.
    TRY(stmt.bind_all(
        BorrowedText{m.uuid}, m.account_id, m.folder_id, m.uid, m.uidvalidity, m.modseq,
        BorrowedText{m.message_id}, borrowed(m.in_reply_to), borrowed(m.refs), borrowed(m.subject),
        BorrowedText{m.from_text}, BorrowedText{m.recipients}, BorrowedText{m.body_text},
        BorrowedText{snippet}, "", borrowed(m.from_json), borrowed(m.to_json), borrowed(m.cc_json),
        borrowed(m.bcc_json), borrowed(m.reply_to_json), m.sent_at, m.received_at, m.size, m.flags,
        m.has_attachments, borrowed(m.body_html_ref), borrowed(m.raw_ref), thread_id,
        fetch_state_text(m.body_complete ? FetchState::Full : FetchState::HeaderOnly), m.risk_flags,
        borrowed(m.auth_results), now_unix_ms(), id));
    TRY(stmt.run());
    const std::int64_t row = db.last_insert_rowid();
    if (index_now)
        TRY(add_index_entry(db, row, m, snippet));
    return row;
}

} // namespace

std::string normalize_subject(std::string_view subject) {
    const std::string lowered = lower_unicode(trim_unicode_space(subject));
    // Prefixes are cut by moving the start of a view, never by copying the
    // rest: a subject of many thousand "Re:" would otherwise cost a copy of
    // the whole text per prefix.
    std::string_view text = lowered;
    for (;;) {
        std::size_t before = text.size();
        for (std::string_view prefix : kSubjectPrefixes) {
            if (text.starts_with(prefix))
                text = trim_leading_space(text.substr(prefix.size()));
        }
        if (text.size() == before)
            return std::string(text);
    }
}

namespace {

// `next_id`: the id the next message row takes, once known; moved past
// the row inserted here.
StoreResult<UpsertOutcome> upsert_steps(Database& db, const NewMessage& m, bool folder_has_unplaced,
                                        bool may_be_stored, std::optional<std::int64_t>& next_id) {
    std::optional<std::int64_t> known;
    if (may_be_stored)
        known = TRY(db.query_optional(
            "SELECT id FROM message WHERE folder_id = ?1 AND uid = ?2 AND uidvalidity = ?3 AND "
            "orphaned = 0",
            [](Statement& s) { return s.int64(0); }, m.folder_id, m.uid, m.uidvalidity));
    if (known) {
        TRY(db.execute("UPDATE message SET flags = ?2, flags_changed_at = ?3, updated_at = ?3 "
                       "WHERE id = ?1",
                       *known, m.flags, now_unix_ms()));
        std::int64_t thread =
            TRY(db.query_int("SELECT thread_id FROM message WHERE id = ?1", *known));
        TRY(refresh_thread_counters(db, thread));
        return UpsertOutcome::updated(*known);
    }
    // A server message that a row already stands for without its UID (moved
    // or copied here while the server did not say under which UID) is that
    // row: it takes the UID, instead of the message being stored twice.
    if (folder_has_unplaced && m.uid > 0 && m.uidvalidity > 0) {
        auto unplaced = TRY(find_unplaced_message(db, m.folder_id, m.message_id));
        if (unplaced) {
            // Its flags stay: they are the user's latest, and a change made
            // while it waited is still queued for the server.
            TRY(db.execute("UPDATE message SET uid = ?2, uidvalidity = ?3, updated_at = ?4 "
                           "WHERE id = ?1",
                           *unplaced, m.uid, m.uidvalidity, now_unix_ms()));
            return UpsertOutcome::updated(*unplaced);
        }
    }
    std::string made;
    if (!m.norm_subject)
        made = normalize_subject(m.subject.value_or(""));
    const std::string& norm = m.norm_subject ? *m.norm_subject : made;
    ChosenThread thread = TRY(choose_thread(db, m, norm, next_id));
    const std::int64_t id = TRY(insert_message_row(db, m, thread.id, next_id));
    next_id = id + 1;
    if (!thread.fresh)
        TRY(refresh_thread_counters(db, thread.id));
    return UpsertOutcome::inserted(id);
}

} // namespace

StoreResult<UpsertOutcome> upsert_message_in_batch(Database& db, const NewMessage& m,
                                                   UpsertBatch& batch, bool may_be_stored) {
    return upsert_steps(db, m, batch.folder_has_unplaced, may_be_stored, batch.next_id);
}

StoreResult<std::vector<std::int64_t>> stored_uids_between(Database& db, std::int64_t folder_id,
                                                           std::int64_t uidvalidity,
                                                           std::int64_t first, std::int64_t last) {
    return db.query_list(
        "SELECT uid FROM message WHERE folder_id = ?1 AND uidvalidity = ?2 AND "
        "uid BETWEEN ?3 AND ?4 AND orphaned = 0 ORDER BY uid",
        [](Statement& s) { return s.int64(0); }, folder_id, uidvalidity, first, last);
}

StoreResult<UpsertOutcome> upsert_message(Database& db, const NewMessage& m) {
    // One commit for the whole upsert: the thread, the row, its index entry
    // and the counters reach the disk together, which is several times
    // faster than committing each statement, and a failed insert no longer
    // leaves an empty thread behind. A savepoint nests inside a caller's
    // own transaction.
    TRY(db.exec("SAVEPOINT upsert_message"));
    std::optional<std::int64_t> next_id;
    auto outcome = upsert_steps(db, m, true, true, next_id);
    if (!outcome) {
        (void)db.exec("ROLLBACK TO upsert_message");
        (void)db.exec("RELEASE upsert_message");
        return outcome;
    }
    if (auto released = db.exec("RELEASE upsert_message"); !released) {
        (void)db.exec("ROLLBACK TO upsert_message");
        (void)db.exec("RELEASE upsert_message");
        return std::unexpected(released.error());
    }
    return outcome;
}

StoreResult<void> refresh_thread_counters(Database& db, std::int64_t thread_id) {
    TRY(db.execute(
        "UPDATE thread SET "
        "message_count = (SELECT count(*) FROM message WHERE thread_id = ?1 AND orphaned = 0), "
        "unread_count = (SELECT count(*) FROM message WHERE thread_id = ?1 AND orphaned = 0 AND "
        "(flags & 1) = 0), "
        "first_at = COALESCE((SELECT min(received_at) FROM message WHERE thread_id = ?1 AND "
        "orphaned = 0), 0), "
        "last_at = COALESCE((SELECT max(received_at) FROM message WHERE thread_id = ?1 AND "
        "orphaned = 0), 0), "
        "root_message_id = (SELECT id FROM message WHERE thread_id = ?1 AND orphaned = 0 "
        "ORDER BY received_at ASC, id ASC LIMIT 1) WHERE id = ?1",
        thread_id));
    return {};
}

StoreResult<void> index_messages(Database& db, std::span<const UnindexedMessage> rows) {
    std::string made;
    for (const UnindexedMessage& row : rows)
        TRY(add_index_entry(db, row.id, *row.message, snippet_of(*row.message, made)));
    return {};
}

InsertTriggers take_out_insert_triggers(Database& db) {
    InsertTriggers out;
    struct Named {
        std::string name;
        std::string sql;
    };
    auto triggers = db.query_list(
        "SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND "
        "((tbl_name = 'message' AND name IN ('message_fts_ai', 'message_word_starts_ai')) OR "
        "(tbl_name = 'attachment' AND name = 'attachment_name_ai')) ORDER BY rowid",
        [](Statement& s) -> DbResult<Named> {
            return Named{TRY(s.text(0)), TRY(s.text(1))};
        });
    if (!triggers)
        return out;
    for (Named& trigger : *triggers) {
        // Rows take ids above the highest: those the transaction adds are
        // the ones above it now.
        std::optional<std::int64_t> above;
        if (trigger.name == "attachment_name_ai") {
            auto highest = db.query_int("SELECT COALESCE(MAX(id), 0) FROM attachment");
            if (!highest)
                break;
            above = *highest;
        }
        if (!db.exec("DROP TRIGGER " + trigger.name))
            break;
        out.sql.push_back(std::move(trigger.sql));
        if (above)
            out.attachments_above = above;
    }
    return out;
}

StoreResult<void> put_back_insert_triggers(Database& db, const InsertTriggers& triggers) {
    // The entry the trigger gives a row.
    if (triggers.attachments_above)
        TRY(db.execute("INSERT INTO attachment_name_index(rowid, name) "
                       "SELECT id, filename_folded || char(1, 1) FROM attachment WHERE id > ?1",
                       *triggers.attachments_above));
    for (const std::string& sql : triggers.sql)
        TRY(db.exec(sql));
    return {};
}

StoreResult<OrphanedMessages> orphan_messages_of_uidvalidity(Database& db, std::int64_t folder_id,
                                                             std::int64_t old_uidvalidity) {
    OrphanedMessages out;
    out.count = TRY(db.execute("UPDATE message SET orphaned = 1, updated_at = ?2 WHERE "
                               "folder_id = ?1 AND uidvalidity = ?3 AND orphaned = 0",
                               folder_id, now_unix_ms(), old_uidvalidity));
    out.thread_ids = TRY(db.query_list(
        "SELECT DISTINCT thread_id FROM message WHERE folder_id = ?1 AND uidvalidity = ?2",
        [](Statement& s) { return s.int64(0); }, folder_id, old_uidvalidity));
    for (std::int64_t thread : out.thread_ids)
        TRY(refresh_thread_counters(db, thread));
    return out;
}

} // namespace orvan::store
