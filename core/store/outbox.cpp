/*
 * Keeps the queue of outgoing mail in the outbox table and moves each row through its states with
 * single UPDATE statements. A row is inserted as queued, found by a due listing, taken by a claim
 * that sets it to sending, and ended by finish_outbox_attempt, or by release_stalled_outbox_item
 * once its lease has run out. Callers pass the attempt number to those two, which change nothing
 * when the row has moved on. While a row is sending, next_retry_at holds the lease; while it
 * waits, the same column holds the earliest next try.
 */
#include "store/outbox.hpp"

#include "common/time.hpp"
#include "common/try.hpp"

namespace orvan::store {

namespace {

// A macro, not a constant, so that the literal joins at compile time with the WHERE text written
// after it. read_item reads these columns by position, so the two must change together.
#define OUTBOX_COLUMNS                                                                             \
    "SELECT id, account_id, identity_id, mime_ref, recipients_json, state, attempts, "             \
    "last_error, next_retry_at, scheduled_at, sent_message_id FROM outbox "

// The due condition, shared by the listing and the claim so the two can
// never disagree.
#define OUTBOX_DUE                                                                                 \
    "state IN ('queued','retrying') AND (scheduled_at IS NULL OR scheduled_at <= ?1) AND "         \
    "(next_retry_at IS NULL OR next_retry_at <= ?1)"

DbResult<OutboxItem> read_item(Statement& s) {
    OutboxItem r;
    r.id = TRY(s.int64(0));
    r.account_id = TRY(s.int64(1));
    r.identity_id = TRY(s.opt_int64(2));
    r.mime_ref = TRY(s.text(3));
    r.recipients_json = TRY(s.text(4));
    r.state = outbox_state_from_text(TRY(s.text(5)));
    r.attempts = TRY(s.int64(6));
    r.last_error = TRY(s.opt_text(7));
    r.next_retry_at = TRY(s.opt_int64(8));
    r.scheduled_at = TRY(s.opt_int64(9));
    r.sent_message_id = TRY(s.opt_int64(10));
    return r;
}

} // namespace

// These words are what the state column stores, and the SQL below also spells several of them out.
// A changed spelling must be changed there too, and rows already stored under the old one would
// read as Queued.
std::string_view to_text(OutboxState value) {
    switch (value) {
    case OutboxState::Draft:
        return "draft";
    case OutboxState::Queued:
        return "queued";
    case OutboxState::Sending:
        return "sending";
    case OutboxState::Sent:
        return "sent";
    case OutboxState::Failed:
        return "failed";
    case OutboxState::Retrying:
        return "retrying";
    }
    // Reached only by a value outside the enumerators; it falls back to the same state as
    // outbox_state_from_text.
    return "queued";
}

// Searches by way of to_text, so the two directions cannot drift apart. An enumerator left out of
// this list would be written under its own word but read back as Queued.
OutboxState outbox_state_from_text(std::string_view text) {
    for (auto v : {OutboxState::Draft, OutboxState::Queued, OutboxState::Sending, OutboxState::Sent,
                   OutboxState::Failed, OutboxState::Retrying})
        if (to_text(v) == text)
            return v;
    return OutboxState::Queued;
}

// The shared condition fixes ?1 as the time, so the limit is ?2. With now = 1000, a queued row
// scheduled for 1000 with no retry time is listed; one whose next_retry_at is 1001 is not.
StoreResult<std::vector<OutboxItem>> list_due_outbox_items(Database& db, std::int64_t now,
                                                           std::int64_t limit) {
    return TRY(db.query_list(OUTBOX_COLUMNS "WHERE " OUTBOX_DUE " ORDER BY id LIMIT ?2", read_item,
                             now, limit));
}

StoreResult<std::vector<OutboxItem>> list_due_outbox_items_of_account(Database& db,
                                                                      std::int64_t account_id,
                                                                      std::int64_t now,
                                                                      std::int64_t limit) {
    // account_id is bound last, as ?3, because the shared condition and the limit already hold ?1
    // and ?2.
    return TRY(db.query_list(OUTBOX_COLUMNS "WHERE account_id = ?3 AND " OUTBOX_DUE
                                            " ORDER BY id LIMIT ?2",
                             read_item, now, limit, account_id));
}

// A claim's SET list; ?2 is the row, ?3 the lease.
#define OUTBOX_CLAIM                                                                               \
    "UPDATE outbox SET state = 'sending', attempts = attempts + 1, last_error = NULL, "            \
    "next_retry_at = ?3, sent_message_id = NULL WHERE id = ?2 AND "

// The due test is made again inside the update, because the row may have been claimed, cancelled
// or put off since it was listed. RETURNING gives the count after the update: a row with attempts
// 2 answers 3, and 3 is the number finish_outbox_attempt must be given.
StoreResult<std::optional<std::int64_t>>
claim_outbox_item(Database& db, std::int64_t id, std::int64_t now, std::int64_t lease_until) {
    return TRY(db.query_optional(
        OUTBOX_CLAIM OUTBOX_DUE " RETURNING attempts", [](Statement& s) { return s.int64(0); }, now,
        id, lease_until));
}

StoreResult<std::optional<std::int64_t>> claim_waiting_outbox_item(Database& db, std::int64_t id,
                                                                   std::int64_t lease_until) {
    // The shared SET list uses ?2 and ?3, which leaves ?1 without a use here. It is bound to 1 and
    // compared with 1, a test that always holds, so the numbering stays that of claim_outbox_item.
    return TRY(db.query_optional(
        OUTBOX_CLAIM "?1 = 1 AND state IN ('queued','retrying') "
                     "RETURNING attempts",
        [](Statement& s) { return s.int64(0); }, std::int64_t{1}, id, lease_until));
}

// State and attempt count together identify a claim. If attempt 3 is released and the row is
// claimed again as attempt 4, finishing 3 matches no row and answers false. The write replaces the
// lease in next_retry_at, so a row set to Retrying without a time is due again as soon as its
// scheduled time allows.
StoreResult<bool> finish_outbox_attempt(Database& db, std::int64_t id, std::int64_t attempt,
                                        OutboxState state,
                                        const std::optional<std::string>& last_error,
                                        std::optional<std::int64_t> next_retry_at,
                                        std::optional<std::int64_t> sent_message_id) {
    auto changed =
        TRY(db.execute("UPDATE outbox SET state=?2, last_error=?4, next_retry_at=?5, "
                       "sent_message_id=?6 WHERE id=?1 AND state='sending' AND "
                       "attempts=?3",
                       id, to_text(state), attempt, last_error, next_retry_at, sent_message_id));
    return changed == 1;
}

// An absent account_id is bound as NULL, which makes "?2 IS NULL" true for each row and so drops
// the account test. The lease comparison is strict: a lease of 5000 is still running at 5000 and
// over at 5001.
StoreResult<std::vector<OutboxItem>>
list_stalled_outbox_items(Database& db, std::optional<std::int64_t> account_id, std::int64_t now) {
    return TRY(db.query_list(OUTBOX_COLUMNS "WHERE state = 'sending' AND (next_retry_at IS NULL "
                                            "OR next_retry_at < ?1) AND (?2 IS NULL OR "
                                            "account_id = ?2) ORDER BY id",
                             read_item, now, account_id));
}

// The listing's state and lease tests are repeated inside the update, so a row that was finished,
// or released and claimed anew, after it was listed is left alone and the answer is false. The
// attempt count is not lowered, so the next claim gets a new number.
StoreResult<bool> release_stalled_outbox_item(Database& db, std::int64_t id, std::int64_t attempt,
                                              std::int64_t now, OutboxState state,
                                              const std::string& last_error,
                                              std::optional<std::int64_t> next_retry_at) {
    auto changed = TRY(db.execute(
        "UPDATE outbox SET state=?4, last_error=?5, next_retry_at=?6, sent_message_id=NULL "
        "WHERE id=?1 AND state='sending' AND attempts=?2 AND (next_retry_at IS NULL OR "
        "next_retry_at < ?3)",
        id, attempt, now, to_text(state), last_error, next_retry_at));
    return changed == 1;
}

// Leaving "sending" out of the condition keeps a running attempt's claim intact. Neither claim
// accepts "failed", so a withdrawn row is not sent unless something sets it back to a waiting
// state.
StoreResult<bool> cancel_waiting_outbox_item(Database& db, std::int64_t id,
                                             const std::string& last_error) {
    auto changed = TRY(db.execute("UPDATE outbox SET state='failed', last_error=?2, "
                                  "next_retry_at=NULL, sent_message_id=NULL WHERE id=?1 AND "
                                  "state IN ('queued','retrying')",
                                  id, last_error));
    return changed == 1;
}

StoreResult<std::optional<OutboxItem>> find_outbox_item(Database& db, std::int64_t id) {
    return TRY(db.query_optional(OUTBOX_COLUMNS "WHERE id = ?1", read_item, id));
}

// The values are bound as limit, then offset, the reverse of the parameter order.
StoreResult<std::vector<OutboxItem>> list_outbox_items(Database& db, std::int64_t account_id,
                                                       std::int64_t offset, std::int64_t limit) {
    return TRY(db.query_list(OUTBOX_COLUMNS "WHERE account_id = ?1 ORDER BY id DESC LIMIT ?2 "
                                            "OFFSET ?3",
                             read_item, account_id, limit, offset));
}

// Counts rows in whatever state, sent and failed included: the same set that list_outbox_items
// pages through.
StoreResult<std::int64_t> count_outbox_items(Database& db, std::int64_t account_id) {
    return TRY(db.query_int("SELECT COUNT(*) FROM outbox WHERE account_id = ?1", account_id));
}

StoreResult<std::int64_t> insert_outbox_item(Database& db, std::int64_t account_id,
                                             std::optional<std::int64_t> identity_id,
                                             const std::string& mime_ref,
                                             const std::string& recipients_json,
                                             std::optional<std::int64_t> scheduled_at) {
    TRY(db.execute("INSERT INTO outbox(account_id, identity_id, mime_ref, recipients_json, "
                   "state, attempts, scheduled_at) VALUES (?1,?2,?3,?4,?5,0,?6)",
                   account_id, identity_id, mime_ref, recipients_json, to_text(OutboxState::Queued),
                   scheduled_at));
    // The connection remembers only its latest insert, so no other insert may run on it before
    // this call.
    return db.last_insert_rowid();
}

// Matches by id alone, with no test of state or attempt, so it also overwrites a row that a runner
// holds. The attempt count is set to the given number, not raised by it. Answers how many rows
// changed.
StoreResult<std::int64_t> update_outbox_state(Database& db, std::int64_t id, OutboxState state,
                                              std::int64_t attempts,
                                              const std::optional<std::string>& last_error,
                                              std::optional<std::int64_t> next_retry_at,
                                              std::optional<std::int64_t> sent_message_id) {
    return TRY(db.execute("UPDATE outbox SET state=?2, attempts=?3, last_error=?4, "
                          "next_retry_at=?5, sent_message_id=?6 WHERE id=?1",
                          id, to_text(state), attempts, last_error, next_retry_at,
                          sent_message_id));
}

// Writes to the draft table, not to outbox, so the listings and claims above do not see the row.
// The clock is read once and bound as ?6 for both time columns, so they start out equal.
StoreResult<std::int64_t> insert_draft(Database& db, std::int64_t account_id,
                                       std::optional<std::int64_t> identity_id,
                                       const std::optional<std::string>& subject,
                                       const std::optional<std::string>& body_ref,
                                       const std::optional<std::string>& recipients_json) {
    TRY(db.execute("INSERT INTO draft(account_id, identity_id, subject, body_ref, "
                   "recipients_json, updated_at, created_at) VALUES (?1,?2,?3,?4,?5,?6,?6)",
                   account_id, identity_id, subject, body_ref, recipients_json, now_unix_ms()));
    return db.last_insert_rowid();
}

} // namespace orvan::store
