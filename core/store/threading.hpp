#pragma once

// Entry of every message into the store, its conversation thread, and the
// thread counters kept from the live (not orphaned) messages.

#include "store/database.hpp"
#include "store/error.hpp"
#include "store/word_starts.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

struct NewMessage {
    std::string uuid;
    std::int64_t account_id = 0;
    std::int64_t folder_id = 0;
    std::int64_t uid = 0;
    std::int64_t uidvalidity = 0;
    std::optional<std::int64_t> modseq;
    std::string message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> refs; // JSON array of Message-IDs
    std::optional<std::string> subject;
    std::string from_text;
    std::string recipients;
    std::string body_text;
    std::string snippet_text; // empty: made from body_text
    // The full-text index words of subject, sender, recipients and body
    // (message_fts_tokens); absent: made from them on insert. A caller that
    // stores many messages makes them beforehand, away from the database
    // lock. They go into the index only, not into the row, so they must be
    // exactly those words: the row's entry is taken out with them made again.
    std::optional<std::string> fts_tokens;
    // The starts of those words, noted as they were made (the overload of
    // message_fts_tokens that takes a set), so that the store does not read
    // them again for the index of word starts; absent: read from the words.
    std::optional<WordStartSet> fts_token_starts;
    // normalize_subject(subject), made beforehand the same way; absent:
    // made on insert.
    std::optional<std::string> norm_subject;
    std::optional<std::string> from_json;
    std::optional<std::string> to_json;
    std::optional<std::string> cc_json;
    std::optional<std::string> bcc_json;
    std::optional<std::string> reply_to_json;
    std::optional<std::int64_t> sent_at;
    std::int64_t received_at = 0;
    std::int64_t size = 0;
    std::int64_t flags = 0;
    bool has_attachments = false;
    std::optional<std::string> body_html_ref;
    std::optional<std::string> raw_ref;
    std::int64_t risk_flags = 0;
    std::optional<std::string> auth_results;
    bool body_complete = false;

    bool operator==(const NewMessage&) const = default;
};

struct UpsertOutcome {
    enum class Kind { Inserted, Updated };
    Kind kind = Kind::Inserted;
    std::int64_t id = 0; // the message row

    static UpsertOutcome inserted(std::int64_t id) { return {Kind::Inserted, id}; }
    static UpsertOutcome updated(std::int64_t id) { return {Kind::Updated, id}; }
    bool is_inserted() const { return kind == Kind::Inserted; }
    bool operator==(const UpsertOutcome&) const = default;
};

struct OrphanedMessages {
    std::int64_t count = 0;
    std::vector<std::int64_t> thread_ids;
};

// Trimmed, lower-cased and stripped of "re:", "fw:", "fwd:", "回复：",
// "转发：" prefixes until none is left.
std::string normalize_subject(std::string_view subject);

// A message already stored under the same folder, UID and UIDVALIDITY only
// has its flags refreshed; a new one is threaded and inserted.
StoreResult<UpsertOutcome> upsert_message(Database& db, const NewMessage& message);

// What a caller storing many messages in one transaction knows from one
// message to the next (see upsert_message_in_batch).
struct UpsertBatch {
    // false when folder_has_unplaced_messages said so for the messages'
    // folder: spares the search for a row standing for a message without
    // its UID.
    bool folder_has_unplaced = true;
    // The id the next message row takes, once the batch inserted a row or
    // looked it up: nothing else inserts rows on the connection within the
    // transaction, so a thread made for a message names its root at once.
    std::optional<std::int64_t> next_id;
};

// The same without a savepoint of its own, for a caller that stores many
// messages in one transaction and rolls all of it back when one fails (a
// failure here can leave part of the message behind). The full-text index
// writes out its pending terms at every savepoint, which costs more than the
// rest of the insert. `may_be_stored` false (stored_uids_between did not
// name its UID) spares the search for its own row.
StoreResult<UpsertOutcome> upsert_message_in_batch(Database& db, const NewMessage& message,
                                                   UpsertBatch& batch, bool may_be_stored = true);

// The UIDs in [first, last] of the folder's live rows under `uidvalidity`,
// ascending: what a caller storing a range of messages asks once instead of
// once per message.
StoreResult<std::vector<std::int64_t>> stored_uids_between(Database& db, std::int64_t folder_id,
                                                           std::int64_t uidvalidity,
                                                           std::int64_t first, std::int64_t last);

// Recomputes count, unread count, first/last time and root of a thread.
StoreResult<void> refresh_thread_counters(Database& db, std::int64_t thread_id);

// A message row inserted while the connection deferred its full-text entry,
// with the message it was inserted from (which must outlive the indexing).
struct UnindexedMessage {
    std::int64_t id = 0;
    const NewMessage* message = nullptr;
};

// Gives such rows their full-text entries from the messages in memory: the
// rows do not keep the index words. Each row must be unindexed, else the
// index would hold it twice.
StoreResult<void> index_messages(Database& db, std::span<const UnindexedMessage> rows);

// The insert triggers that a transaction took out of the schema, with the
// text that makes each again.
struct InsertTriggers {
    std::vector<std::string> sql;
    // With the attachments' trigger out: the rows above this id are owed
    // their entries in the index of attachment names.
    std::optional<std::int64_t> attachments_above;
};

// A row inserted into a table with insert triggers costs SQLite much more
// even when every trigger's WHEN clause turns it down: a third of a small
// message row's insert (25,000 of 72,000 instructions), with one trigger as
// with two. A transaction that gives its rows their full-text entries
// itself (index_messages) has no use for the message table's two insert
// triggers. The attachment table's trigger adds each name to the index of
// names in a statement of its own, and the full-text index writes out what
// it holds at each statement that adds to it: a segment and its merging for
// every attachment (89,000 instructions each); the entries of all the
// transaction's attachments go in at once instead. Called inside a
// transaction that inserts attachments only through add_attachments, this
// drops those triggers and answers what it dropped, and
// put_back_insert_triggers gives the new attachments their entries and makes
// the triggers again from their own text before the transaction commits, so
// that no commit leaves them out; a rollback brings them back by itself. A
// trigger that cannot be dropped stays. The schema change makes the
// connection prepare each statement again on its next use, once per
// transaction.
InsertTriggers take_out_insert_triggers(Database& db);
StoreResult<void> put_back_insert_triggers(Database& db, const InsertTriggers& triggers);

// Defers the full-text entries of the messages inserted on `db` while it
// lives (see Database::set_fts_deferred). The rows must be given them with
// index_messages before the transaction commits.
class [[nodiscard]] DeferredFullText {
public:
    explicit DeferredFullText(Database& db) : db_(db) { db_.set_fts_deferred(true); }
    ~DeferredFullText() { db_.set_fts_deferred(false); }
    DeferredFullText(const DeferredFullText&) = delete;
    DeferredFullText& operator=(const DeferredFullText&) = delete;

private:
    Database& db_;
};

// Marks the folder's rows of an earlier UIDVALIDITY orphaned and refreshes
// their threads.
StoreResult<OrphanedMessages> orphan_messages_of_uidvalidity(Database& db, std::int64_t folder_id,
                                                             std::int64_t old_uidvalidity);

} // namespace orvan::store
