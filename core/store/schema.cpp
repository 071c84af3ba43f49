#include "store/schema.hpp"

#include "common/try.hpp"
#include "store/case_fold.hpp"

#include <string>

namespace orvan::store {

namespace {

constexpr const char* kStep1 = R"sql(
CREATE TABLE account (
    id INTEGER PRIMARY KEY,
    uuid TEXT NOT NULL UNIQUE,
    provider TEXT NOT NULL,
    auth_type TEXT NOT NULL,
    email TEXT NOT NULL,
    display_name TEXT,
    color TEXT,
    oauth_provider TEXT,
    oauth_subject TEXT,
    imap_host TEXT,
    imap_port INTEGER,
    imap_security TEXT,
    smtp_host TEXT,
    smtp_port INTEGER,
    smtp_security TEXT,
    cred_ref TEXT NOT NULL,
    sync_window_days INTEGER NOT NULL DEFAULT 90,
    is_enabled INTEGER NOT NULL DEFAULT 1,
    last_sync_at INTEGER,
    extra TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE identity (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    email TEXT NOT NULL,
    display_name TEXT,
    reply_to TEXT,
    signature_html TEXT,
    signature_text TEXT,
    is_default INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE folder (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    remote_name TEXT NOT NULL,
    display_name TEXT NOT NULL,
    special_use TEXT,
    uidvalidity INTEGER NOT NULL DEFAULT 0,
    last_uid INTEGER NOT NULL DEFAULT 0,
    highest_modseq INTEGER NOT NULL DEFAULT 0,
    sync_state TEXT NOT NULL DEFAULT '{}',
    is_synced INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    UNIQUE(account_id, remote_name)
);
CREATE TABLE thread (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    root_message_id INTEGER,
    norm_subject TEXT NOT NULL DEFAULT '',
    participants_hash TEXT,
    first_at INTEGER NOT NULL DEFAULT 0,
    last_at INTEGER NOT NULL DEFAULT 0,
    message_count INTEGER NOT NULL DEFAULT 0,
    unread_count INTEGER NOT NULL DEFAULT 0,
    is_muted INTEGER NOT NULL DEFAULT 0,
    is_pinned INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE message (
    id INTEGER PRIMARY KEY,
    uuid TEXT NOT NULL UNIQUE,
    account_id INTEGER NOT NULL REFERENCES account(id),
    folder_id INTEGER NOT NULL REFERENCES folder(id),
    uid INTEGER NOT NULL,
    uidvalidity INTEGER NOT NULL,
    modseq INTEGER,
    message_id TEXT NOT NULL DEFAULT '',
    in_reply_to TEXT,
    refs TEXT,
    subject TEXT,
    from_text TEXT NOT NULL DEFAULT '',
    recipients TEXT NOT NULL DEFAULT '',
    body_text TEXT NOT NULL DEFAULT '',
    snippet_text TEXT NOT NULL DEFAULT '',
    fts_tokens TEXT NOT NULL DEFAULT '',
    from_json TEXT,
    to_json TEXT,
    cc_json TEXT,
    bcc_json TEXT,
    reply_to_json TEXT,
    sent_at INTEGER,
    received_at INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0,
    flags INTEGER NOT NULL DEFAULT 0,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    body_html_ref TEXT,
    raw_ref TEXT,
    thread_id INTEGER NOT NULL REFERENCES thread(id),
    fetch_state TEXT NOT NULL DEFAULT 'header_only',
    risk_flags INTEGER NOT NULL DEFAULT 0,
    auth_results TEXT,
    flags_changed_at INTEGER,
    orphaned INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(folder_id, uid, uidvalidity)
);
CREATE TABLE attachment (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL REFERENCES message(id),
    filename TEXT NOT NULL DEFAULT '',
    mime_type TEXT NOT NULL DEFAULT '',
    size INTEGER NOT NULL DEFAULT 0,
    content_id TEXT,
    is_inline INTEGER NOT NULL DEFAULT 0,
    blob_ref TEXT NOT NULL DEFAULT ''
);
CREATE TABLE label (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    name TEXT NOT NULL,
    color TEXT
);
CREATE TABLE message_label (
    message_id INTEGER NOT NULL REFERENCES message(id),
    label_id INTEGER NOT NULL REFERENCES label(id),
    PRIMARY KEY(message_id, label_id)
);
CREATE TABLE rule (
    id INTEGER PRIMARY KEY,
    account_id INTEGER REFERENCES account(id),
    name TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    "trigger" TEXT NOT NULL DEFAULT 'incoming',
    conditions_json TEXT NOT NULL DEFAULT '{}',
    actions_json TEXT NOT NULL DEFAULT '{}',
    stop_processing INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE draft (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    identity_id INTEGER REFERENCES identity(id),
    subject TEXT,
    body_ref TEXT,
    recipients_json TEXT,
    updated_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE outbox (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    identity_id INTEGER REFERENCES identity(id),
    mime_ref TEXT NOT NULL DEFAULT '',
    recipients_json TEXT NOT NULL DEFAULT '[]',
    state TEXT NOT NULL DEFAULT 'draft',
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    next_retry_at INTEGER,
    scheduled_at INTEGER,
    sent_message_id INTEGER
);
CREATE TABLE sync_op (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    folder_id INTEGER REFERENCES folder(id),
    message_id INTEGER REFERENCES message(id),
    op_type TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    state TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    applied_at INTEGER
);
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5(
    subject,
    from_text UNINDEXED,
    recipients UNINDEXED,
    body_text UNINDEXED,
    snippet_text,
    fts_tokens,
    content='message',
    content_rowid='rowid',
    tokenize='unicode61'
);
CREATE TRIGGER message_fts_ai AFTER INSERT ON message BEGIN
    INSERT INTO message_fts(rowid, subject, from_text, recipients, body_text, snippet_text, fts_tokens)
    VALUES (new.id, new.subject, new.from_text, new.recipients, new.body_text, new.snippet_text, new.fts_tokens);
END;
CREATE TRIGGER message_fts_ad AFTER DELETE ON message BEGIN
    INSERT INTO message_fts(message_fts, rowid, subject, from_text, recipients, body_text, snippet_text, fts_tokens)
    VALUES ('delete', old.id, old.subject, old.from_text, old.recipients, old.body_text, old.snippet_text, old.fts_tokens);
END;
CREATE TRIGGER message_fts_au AFTER UPDATE OF subject, from_text, recipients, body_text, snippet_text, fts_tokens ON message BEGIN
    INSERT INTO message_fts(message_fts, rowid, subject, from_text, recipients, body_text, snippet_text, fts_tokens)
    VALUES ('delete', old.id, old.subject, old.from_text, old.recipients, old.body_text, old.snippet_text, old.fts_tokens);
    INSERT INTO message_fts(rowid, subject, from_text, recipients, body_text, snippet_text, fts_tokens)
    VALUES (new.id, new.subject, new.from_text, new.recipients, new.body_text, new.snippet_text, new.fts_tokens);
END;
CREATE INDEX idx_folder_account ON folder(account_id, sort_order);
CREATE INDEX idx_thread_account ON thread(account_id, last_at DESC);
CREATE INDEX idx_message_folder_time ON message(folder_id, received_at DESC);
CREATE INDEX idx_message_thread ON message(thread_id);
CREATE INDEX idx_message_account_mid ON message(account_id, message_id);
CREATE INDEX idx_attachment_message ON attachment(message_id);
CREATE INDEX idx_outbox_due ON outbox(state, next_retry_at);
CREATE INDEX idx_syncop_state ON sync_op(state, created_at);
CREATE INDEX idx_draft_account ON draft(account_id, updated_at DESC);
INSERT OR REPLACE INTO meta(key, value) VALUES ('schema_version', '1');
INSERT OR REPLACE INTO meta(key, value) VALUES ('created_at', '1');
)sql";

constexpr const char* kStep2 = R"sql(
ALTER TABLE attachment ADD COLUMN part_path TEXT NOT NULL DEFAULT '';
ALTER TABLE attachment ADD COLUMN cte TEXT NOT NULL DEFAULT '';
)sql";

constexpr const char* kStep3 = R"sql(
ALTER TABLE folder ADD COLUMN parent_id INTEGER REFERENCES folder(id);
ALTER TABLE folder ADD COLUMN is_protected INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr const char* kStep4 = R"sql(
CREATE TABLE pgp_key (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    key_armored TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'manual',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX idx_pgp_key_email ON pgp_key(email);
)sql";

// Changes nothing but the version.
constexpr const char* kStep5 = "";

constexpr const char* kStep6 = R"sql(
CREATE TABLE contact (
    id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES account(id),
    email TEXT NOT NULL,
    display_name TEXT,
    pgp_pubkey TEXT,
    pgp_fingerprint TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(account_id, email)
);
CREATE INDEX idx_contact_account ON contact(account_id, email);
ALTER TABLE pgp_key ADD COLUMN secret_armored TEXT;
)sql";

// The case-folded attachment file name that search matches against. Folding
// needs ICU, so it is stored with the row rather than computed per search.
constexpr const char* kStep7 = R"sql(
ALTER TABLE attachment ADD COLUMN filename_folded TEXT NOT NULL DEFAULT '';
)sql";

// The insert trigger leaves the full-text entry to the caller while the
// connection defers it (a sync storing a slice of messages indexes them in
// one statement). The index on message(thread_id) goes: the query index on
// (thread_id, orphaned, ...) made at every open serves the same lookups, and
// each insert kept both up to date.
constexpr const char* kStep8 = R"sql(
DROP INDEX IF EXISTS idx_message_thread;
DROP TRIGGER message_fts_ai;
CREATE TRIGGER message_fts_ai AFTER INSERT ON message WHEN orvan_fts_deferred() = 0 BEGIN
    INSERT INTO message_fts(rowid, subject, from_text, recipients, body_text, snippet_text, fts_tokens)
    VALUES (new.id, new.subject, new.from_text, new.recipients, new.body_text, new.snippet_text, new.fts_tokens);
END;
)sql";

// The indexes of blob references hold only rows that name a blob; the
// query indexes made at open build them again that way.
constexpr const char* kStep9 = R"sql(
DROP INDEX IF EXISTS idx_message_raw_ref;
DROP INDEX IF EXISTS idx_message_html_ref;
)sql";

// Attachment names by their runs of three characters, so a search by a part
// of a name reads the names that hold it instead of every name. The index
// keeps no copy of the names (search checks the name itself for each row it
// finds). Each name is indexed with two U+0001 after it: then every one or
// two characters of a name also begin one of its runs of three, and a short
// term is found by the runs it begins. Names are indexed as stored, already
// case-folded; the triggers keep the index in step with every write.
constexpr const char* kStep10 = R"sql(
CREATE VIRTUAL TABLE attachment_name_index USING fts5(
    name,
    content='',
    contentless_delete=1,
    tokenize='trigram case_sensitive 1'
);
CREATE TRIGGER attachment_name_ai AFTER INSERT ON attachment BEGIN
    INSERT INTO attachment_name_index(rowid, name) VALUES (new.id, new.filename_folded || char(1, 1));
END;
CREATE TRIGGER attachment_name_ad AFTER DELETE ON attachment BEGIN
    DELETE FROM attachment_name_index WHERE rowid = old.id;
END;
CREATE TRIGGER attachment_name_au AFTER UPDATE OF id, filename_folded ON attachment BEGIN
    DELETE FROM attachment_name_index WHERE rowid = old.id;
    INSERT INTO attachment_name_index(rowid, name) VALUES (new.id, new.filename_folded || char(1, 1));
END;
INSERT INTO attachment_name_index(rowid, name) SELECT id, filename_folded || char(1, 1) FROM attachment;
)sql";

// New rows keep their index words only in the full-text index: stored in
// the row too, they made every message about twice its size on disk for
// Latin text, written, encrypted and checkpointed twice. A row that holds
// them (stored before this step) still gives the index exactly those;
// otherwise orvan_fts_tokens makes them again from the row, which must give
// the words it was indexed with (see message_fts_tokens). The program gives
// the rows it inserts their entries itself; the insert trigger is for rows
// written by other SQL.
constexpr const char* kStep11 = R"sql(
DROP TRIGGER message_fts_ai;
DROP TRIGGER message_fts_ad;
DROP TRIGGER message_fts_au;
CREATE TRIGGER message_fts_ai AFTER INSERT ON message WHEN orvan_fts_deferred() = 0 BEGIN
    INSERT INTO message_fts(rowid, subject, snippet_text, fts_tokens)
    VALUES (new.id, new.subject, new.snippet_text, CASE WHEN new.fts_tokens <> '' THEN new.fts_tokens
        ELSE orvan_fts_tokens(new.subject, new.from_text, new.recipients, new.body_text) END);
END;
CREATE TRIGGER message_fts_ad AFTER DELETE ON message BEGIN
    INSERT INTO message_fts(message_fts, rowid, subject, snippet_text, fts_tokens)
    VALUES ('delete', old.id, old.subject, old.snippet_text, CASE WHEN old.fts_tokens <> '' THEN old.fts_tokens
        ELSE orvan_fts_tokens(old.subject, old.from_text, old.recipients, old.body_text) END);
END;
CREATE TRIGGER message_fts_au AFTER UPDATE OF subject, from_text, recipients, body_text, snippet_text, fts_tokens ON message BEGIN
    INSERT INTO message_fts(message_fts, rowid, subject, snippet_text, fts_tokens)
    VALUES ('delete', old.id, old.subject, old.snippet_text, CASE WHEN old.fts_tokens <> '' THEN old.fts_tokens
        ELSE orvan_fts_tokens(old.subject, old.from_text, old.recipients, old.body_text) END);
    INSERT INTO message_fts(rowid, subject, snippet_text, fts_tokens)
    VALUES (new.id, new.subject, new.snippet_text, CASE WHEN new.fts_tokens <> '' THEN new.fts_tokens
        ELSE orvan_fts_tokens(new.subject, new.from_text, new.recipients, new.body_text) END);
END;
)sql";

// The full-text index writes what a commit adds as a new segment and merges
// segments of one size into one of the next once there are this many: each
// merge rewrites every entry it takes, so an entry is rewritten about once
// per size it passes through. Eight at a time instead of the default four
// takes a third of those rewrites away (log 8 against log 4 of the index's
// size); they were about a quarter of the time a sync spent committing. A
// search then reads up to seven segments of a size rather than three: over
// 100,000 messages it took 5-10 % longer, well within what a search may take.
constexpr const char* kStep12 = R"sql(
INSERT INTO message_fts(message_fts, rank) VALUES ('automerge', 8);
)sql";

// The starts of every row's words (see word_starts.hpp), for searches typed
// two letters at a time. Only which rows have a start is kept, neither where
// in them nor how often, and no text: a row's entry is a few dozen starts of
// about a byte each, where a full-text index of two-character prefixes would
// write another entry with its position for every word. The triggers keep it
// in step with the writes the full-text triggers follow, from the same words;
// the program gives the rows it inserts their starts itself. Filled from the
// rows as the full-text index was.
constexpr const char* kStep13 = R"sql(
CREATE VIRTUAL TABLE message_word_starts USING fts5(
    starts,
    content='',
    contentless_delete=1,
    detail='none',
    tokenize='ascii'
);
CREATE TRIGGER message_word_starts_ai AFTER INSERT ON message WHEN orvan_fts_deferred() = 0 BEGIN
    INSERT INTO message_word_starts(rowid, starts)
    VALUES (new.id, orvan_word_starts(new.subject, new.snippet_text, new.fts_tokens,
        new.from_text, new.recipients, new.body_text));
END;
CREATE TRIGGER message_word_starts_ad AFTER DELETE ON message BEGIN
    DELETE FROM message_word_starts WHERE rowid = old.id;
END;
CREATE TRIGGER message_word_starts_au AFTER UPDATE OF subject, from_text, recipients, body_text, snippet_text, fts_tokens ON message BEGIN
    DELETE FROM message_word_starts WHERE rowid = old.id;
    INSERT INTO message_word_starts(rowid, starts)
    VALUES (new.id, orvan_word_starts(new.subject, new.snippet_text, new.fts_tokens,
        new.from_text, new.recipients, new.body_text));
END;
INSERT INTO message_word_starts(rowid, starts)
SELECT id, orvan_word_starts(subject, snippet_text, fts_tokens, from_text, recipients, body_text)
FROM message;
)sql";

// Indexes that no statement reads and every insert kept up to date. The
// messages of a folder are found through the unique index on (folder_id,
// uid, uidvalidity), which begins with the folder as the dropped one did; no
// statement reads a folder's messages in the order of their time from an
// index (the list of a folder's messages walks the live messages' time
// index). The thread list's index on (account_id, is_pinned, last_at) serves
// every question by account the index on (account_id, last_at) answered.
// The contacts' and keys' indexes repeat their tables' unique indexes.
constexpr const char* kStep14 = R"sql(
DROP INDEX IF EXISTS idx_message_folder_time;
DROP INDEX IF EXISTS idx_thread_account;
DROP INDEX IF EXISTS idx_contact_account;
DROP INDEX IF EXISTS idx_pgp_key_email;
)sql";

StoreResult<void> fold_stored_attachment_names(Database& db) {
    struct Row {
        std::int64_t id;
        std::string filename;
    };
    auto rows = TRY(db.query_list("SELECT id, filename FROM attachment WHERE filename <> ''",
                                  [](Statement& s) -> DbResult<Row> {
                                      return Row{TRY(s.int64(0)), TRY(s.text(1))};
                                  }));
    for (const Row& row : rows)
        TRY(db.execute("UPDATE attachment SET filename_folded = ?2 WHERE id = ?1", row.id,
                       fold_case(row.filename)));
    return {};
}

constexpr Migration kMigrations[] = {
    {1, kStep1},
    {2, kStep2},
    {3, kStep3},
    {4, kStep4},
    {5, kStep5},
    {6, kStep6},
    {7, kStep7, fold_stored_attachment_names},
    {8, kStep8},
    {9, kStep9},
    {10, kStep10},
    {11, kStep11},
    {12, kStep12},
    {13, kStep13},
    {14, kStep14},
};

} // namespace

std::span<const Migration> migrations() {
    return kMigrations;
}

StoreResult<std::vector<std::int64_t>> run_migrations(Database& db) {
    return run_migrations(db, migrations());
}

StoreResult<std::vector<std::int64_t>> run_migrations(Database& db,
                                                      std::span<const Migration> steps) {
    std::int64_t current = TRY(db.query_int("PRAGMA user_version"));
    std::vector<std::int64_t> applied;
    for (const Migration& step : steps) {
        if (step.version <= current)
            continue;
        if (step.version != current + 1)
            return std::unexpected(DbError::invalid_parameter_name(
                "迁移断档：当前 v" + std::to_string(current) + "，下一脚本却是 v" +
                std::to_string(step.version) + "（须连续）"));
        // The version is written inside the step's own transaction: a crash
        // can then never leave a step's tables in place under the old
        // version, which would make every later open fail on the rerun.
        auto rollback = [&db]() {
            if (db.in_transaction())
                (void)db.exec("ROLLBACK");
        };
        if (auto r = db.exec(std::string("BEGIN; ") + step.script); !r) {
            rollback();
            return std::unexpected(r.error());
        }
        if (step.fill) {
            if (auto r = step.fill(db); !r) {
                rollback();
                return std::unexpected(r.error());
            }
        }
        if (auto r = db.exec("PRAGMA user_version=" + std::to_string(step.version) + "; COMMIT;");
            !r) {
            rollback();
            return std::unexpected(r.error());
        }
        applied.push_back(step.version);
        current = step.version;
    }
    return applied;
}

} // namespace orvan::store
