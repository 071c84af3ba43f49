/*
 * Tests the way from a file path and a key to a usable store: opening, keying, running the
 * numbered schema steps, adding query indexes and default folders, and trimming a large
 * write-ahead log. Many tests build a database with only the first steps applied, fill it by plain
 * SQL, close it and open it the normal way, then compare schema, rows and search results. The
 * connection has to be closed between the two stages, so the old database usually lives in a block
 * of its own. Other tests cover the triggers that keep the full-text index in step with the rows,
 * and the repair of folder names.
 */
#include "common/mailbox_name.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"
#include "store/meta.hpp"
#include "store/open.hpp"
#include "store/query_indexes.hpp"
#include "store/schema.hpp"
#include "store/search.hpp"
#include "store/threading.hpp"
#include "store/threads.hpp"
#include "store/tokenize.hpp"
#include "test_db.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <sys/stat.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

// Reads raw bytes with no knowledge of the format, to see what really lies on disk. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The schema as the engine reports it, for comparing two databases.
std::set<std::string> schema_of(Database& db) {
    // COALESCE is needed because SQLite keeps no SQL text for the indexes it makes itself; joining
    // NULL would turn the whole line into NULL. The result is a set, so the order in which objects
    // were created does not matter.
    auto rows =
        db.query_list("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master",
                      [](Statement& s) { return s.text(0); });
    EXPECT_TRUE(rows);
    return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
}

// Leaves out the engine's own objects and the helper tables behind the full-text indexes. The
// patterns that hide those tables would also hide the triggers named message_fts_ai and the like,
// so the part after OR lets them in again: there "_" stands for one character, which fits "ai",
// "ad" and "au" but not "data". AND binds tighter than OR, hence the type test on both sides.
std::set<std::string> names_of(Database& db, const char* type) {
    auto rows = db.query_list(
        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE "
        "'sqlite_%' AND name NOT LIKE 'message_fts_%' AND name NOT LIKE "
        "'attachment_name_index_%' AND name NOT LIKE 'message_word_starts_%' OR (type = ?1 AND "
        "(name LIKE 'message_fts_a_' OR name LIKE 'message_word_starts_a_'))",
        [](Statement& s) { return s.text(0); }, type);
    EXPECT_TRUE(rows);
    return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
}

// A keyed database brought to `version` with the first steps only, as an
// older program would have left it.
std::unique_ptr<Database> older_database(const std::string& path, std::int64_t version) {
    // value() throws on a failed open: this test fails, the others still run.
    auto db = Database::open(path);
    EXPECT_TRUE(db);
    // The key has to come before any statement that reads the file; the journal mode on the next
    // line already does.
    EXPECT_TRUE(apply_database_key(*db.value(), kKeyHex));
    EXPECT_TRUE((*db)->exec("PRAGMA journal_mode = WAL;"));
    // Takes the first `version` steps, which relies on the steps being numbered from 1 without
    // gaps. With 0 no step runs and the file stays at version 0.
    auto applied = run_migrations(**db, migrations().first(std::size_t(version)));
    EXPECT_TRUE(applied) << applied.error().text();
    return std::move(*db);
}

// A message row in its own thread, written by SQL as an older program left
// it, its full-text entry made by that version's triggers. A row that keeps
// its index words is one from before they were left out of rows.
std::int64_t add_stored_message(Database& db, std::int64_t account, std::int64_t folder, int uid,
                                const std::string& subject, const std::string& body,
                                bool keep_words) {
    // A thread for each message lets a search that answers threads be compared with one that
    // answers messages, line by line.
    EXPECT_TRUE(db.execute("INSERT INTO thread(account_id) VALUES (?1)", account));
    const std::int64_t thread = db.last_insert_rowid();
    const std::string words = keep_words ? message_fts_tokens(subject, "", "", body) : "";
    // ?4 is used twice, as the UID and as received_at, so a higher UID is also a newer message.
    // Tests rely on this for their expected order.
    auto r = db.execute(
        "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, subject, body_text, "
        "snippet_text, fts_tokens, received_at, thread_id, created_at, updated_at) VALUES (?1, "
        "?2, ?3, ?4, 1, ?5, ?6, ?7, ?8, ?4, ?9, 0, 0)",
        "m" + std::to_string(uid), account, folder, uid, subject, body, make_snippet(body), words,
        thread);
    EXPECT_TRUE(r) << r.error().text();
    return db.last_insert_rowid();
}

struct InboxAndThread {
    std::int64_t folder = 0;
    std::int64_t thread = 0;
};

// The account's seeded INBOX and an empty thread, for message rows inserted
// by hand.
InboxAndThread inbox_and_thread(Database& db, std::int64_t account) {
    EXPECT_TRUE(ensure_default_folders(db));
    EXPECT_TRUE(db.execute("INSERT INTO thread(account_id) VALUES (?1)", account));
    const std::int64_t thread = db.last_insert_rowid();
    // Looks the folder up by name alone, without the account, so it suits a store with a single
    // account.
    return {scalar(db, "SELECT id FROM folder WHERE remote_name = 'INBOX'"), thread};
}

} // namespace

TEST_F(StoreTest, FreshDatabaseHasTheWholeSchema) {
    EXPECT_EQ(scalar(db(), "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(names_of(db(), "table"),
              (std::set<std::string>{"account", "identity", "folder", "thread", "message",
                                     "attachment", "label", "message_label", "rule", "draft",
                                     "outbox", "sync_op", "meta", "message_fts", "pgp_key",
                                     "contact", "attachment_name_index", "message_word_starts"}));
    EXPECT_EQ(names_of(db(), "trigger"),
              (std::set<std::string>{"message_fts_ai", "message_fts_ad", "message_fts_au",
                                     "attachment_name_ai", "attachment_name_ad",
                                     "attachment_name_au", "message_word_starts_ai",
                                     "message_word_starts_ad", "message_word_starts_au"}));
    // The first group comes from the schema steps. The second is taken from query_index_names, so
    // a new query index needs no change here, while a new index in a step does.
    std::set<std::string> indexes = {"idx_folder_account",     "idx_message_account_mid",
                                     "idx_attachment_message", "idx_outbox_due",
                                     "idx_syncop_state",       "idx_draft_account"};
    // Plus the indexes that only speed up queries, made at open.
    for (std::string_view name : query_index_names())
        indexes.emplace(name);
    EXPECT_EQ(names_of(db(), "index"), indexes);
    EXPECT_EQ(get_meta(db(), "schema_version").value(), "1");
    EXPECT_EQ(get_meta(db(), "created_at").value(), "1");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folder"), 0);
    EXPECT_EQ(scalar(db(), "PRAGMA foreign_keys"), 1);
    // In SQLite 2 means memory: temporary tables and sorting stay out of files on disk.
    EXPECT_EQ(scalar(db(), "PRAGMA temp_store"), 2);
    auto mode = db().query_optional("PRAGMA journal_mode", [](Statement& s) { return s.text(0); });
    EXPECT_EQ(mode.value(), "wal");

    // Nothing of the plain-text header or of the content is readable on disk.
    ASSERT_TRUE(checkpoint_wal(db()));
    // The checkpoint above copies the log into the main file. Without it the file read here could
    // lack the newest content, and the search for readable text would prove less.
    std::string raw = read_file(path_);
    EXPECT_EQ(raw.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(raw.find("schema_version"), std::string::npos);
}

TEST_F(StoreTest, ReopenRunsNoStepAndKeepsData) {
    ASSERT_TRUE(set_meta(db(), "css_residue", "done"));
    reopen();
    // Opening has already brought the file up to date, so running the steps once more finds none
    // to apply and answers an empty list, not an error.
    auto applied = run_migrations(db());
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->empty());
    EXPECT_EQ(get_meta(db(), "css_residue").value(), "done");
}

TEST_F(StoreTest, WrongKeyIsRefusedAtTheFirstReadAndChangesNothing) {
    // Closes the connection before the bytes are read: closing can still write the log into the
    // file, which would look like a change made by the wrong key.
    db_.reset();
    std::string before = read_file(path_);
    auto wrong = open_database(path_, kOtherKeyHex);
    ASSERT_FALSE(wrong);
    // SQLCipher cannot tell a wrong key when it is set. It shows at the first read, where the
    // decrypted page does not look like a database, hence this wording from the engine.
    EXPECT_EQ(wrong.error().text(), "sql: file is not a database");
    EXPECT_EQ(read_file(path_), before);
}

TEST(OpenDatabase, KeyMustBeExactlySixtyFourLowerCaseHexDigits) {
    TempDir dir;
    // Too short, too long, upper case, quotes and empty. The fourth has the full 64 characters, so
    // its length passes and only the check of each character can refuse it; quotes would otherwise
    // end the literal in which a key is handed to the engine.
    const std::string cases[] = {
        std::string(63, 'a'),
        std::string(65, 'a'),
        std::string(64, 'A'),
        std::string(62, 'a') + "\"'",
        "",
    };
    for (const auto& key : cases) {
        auto r = open_database(dir.file("k.db"), key);
        ASSERT_FALSE(r) << key;
        // A config error, not an SQL one: the key's form is judged on its own and not by what the
        // engine says about it.
        EXPECT_TRUE(r.error().is_config()) << key;
    }
}

TEST(OpenDatabase, MissingFolderFailsWithTheEngineError) {
    TempDir dir;
    // The engine creates a missing file but not a missing folder.
    auto r = open_database(dir.file("missing/orvan.db"), kKeyHex);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sql());
    EXPECT_EQ(r.error().text(), "sql: unable to open database file");
}

// Whatever the umask, the database and the engine's files beside it are
// the owner's alone; an older store left readable to others is narrowed.
TEST(OpenDatabase, DatabaseFilesAreReadableByTheOwnerOnly) {
    TempDir dir;
    // With this mask a file created the usual way would be readable by group and others (0644), so
    // 0600 can only come from the code that opens the store. The old mask is put back at the end,
    // as it holds for the whole process.
    const mode_t old_mask = ::umask(022);
    auto mode_of = [](const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return st.st_mode & 0777;
    };
    const std::string fresh = dir.file("fresh.db");
    {
        auto db = open_database(fresh, kKeyHex);
        ASSERT_TRUE(db) << db.error().text();
        // A write makes sure that the log and the shared-memory file exist. They are checked while
        // the connection is open, since the engine may remove both when the last one closes.
        ASSERT_TRUE((*db)->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_of(fresh + suffix), 0600u) << suffix;
    }

    const std::string older = dir.file("older.db");
    {
        auto db = open_database(older, kKeyHex);
        ASSERT_TRUE(db);
    }
    for (const char* suffix : {"", "-wal"}) {
        // Append mode creates the log if closing removed it and leaves the content of the database
        // file alone. Both files are then widened to 0644 to stand for a store left readable to
        // others.
        std::ofstream(older + suffix, std::ios::app).flush();
        ASSERT_EQ(::chmod((older + suffix).c_str(), 0644), 0);
    }
    auto reopened = open_database(older, kKeyHex);
    ASSERT_TRUE(reopened) << reopened.error().text();
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(mode_of(older + suffix), 0600u) << suffix;
    ::umask(old_mask);
}

TEST(OpenDatabase, InMemoryDatabaseIsMigratedWithoutWal) {
    auto db = open_database(kMemoryPath, kKeyHex);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(scalar(**db, "PRAGMA user_version"), kSchemaVersion);
    auto mode =
        (*db)->query_optional("PRAGMA journal_mode", [](Statement& s) { return s.text(0); });
    // SQLite cannot use a write-ahead log for a database in memory and keeps its journal there
    // too, so opening must accept this mode.
    EXPECT_EQ(mode.value(), "memory");
}

TEST(Migrations, EveryOlderVersionReachesTheCurrentSchema) {
    TempDir dir;
    auto fresh = open_database(dir.file("fresh.db"), kKeyHex);
    ASSERT_TRUE(fresh);
    const auto expected_schema = schema_of(**fresh);

    // Starts once from every version, 0 included, and compares each result with a store made in
    // one go. A step that builds something differently from a fresh store shows up under the
    // version it started from.
    for (std::int64_t from = 0; from < kSchemaVersion; ++from) {
        SCOPED_TRACE(from);
        std::string path = dir.file("v" + std::to_string(from) + ".db");
        {
            auto old = older_database(path, from);
            EXPECT_EQ(scalar(*old, "PRAGMA user_version"), from);
            // Version 0 has no tables yet; from version 1 on there is an account, so the upgrade
            // is also tried on a store with data.
            if (from >= 1) {
                ASSERT_TRUE(old->execute("INSERT INTO account(uuid, provider, auth_type, email, "
                                         "cred_ref) VALUES ('u', 'imap', 'password', 'e', 'c')"));
            }
            if (from >= 1 && from < 9) {
                // As the program before step 9 made them at every open: over
                // every row, where they now hold only rows that name a blob.
                ASSERT_TRUE(old->exec("CREATE INDEX idx_message_raw_ref ON message(raw_ref);"
                                      "CREATE INDEX idx_message_html_ref ON "
                                      "message(body_html_ref);"));
            }
        }
        {
            auto db = Database::open(path);
            ASSERT_TRUE(db);
            ASSERT_TRUE(apply_database_key(**db, kKeyHex));
            auto applied = run_migrations(**db);
            ASSERT_TRUE(applied) << applied.error().text();
            std::vector<std::int64_t> want;
            // A run must report every step after the starting version, in order: from 12 the list
            // begins 13, 14 and ends at kSchemaVersion.
            for (std::int64_t v = from + 1; v <= kSchemaVersion; ++v)
                want.push_back(v);
            EXPECT_EQ(*applied, want);
        }
        // Opens a second time in the normal way. run_migrations applies the steps only, while
        // open_database also makes the query indexes and default folders, and without those the
        // schema would not match the fresh one.
        auto db = open_database(path, kKeyHex);
        ASSERT_TRUE(db) << db.error().text();
        EXPECT_EQ(scalar(**db, "PRAGMA user_version"), kSchemaVersion);
        EXPECT_EQ(schema_of(**db), expected_schema);
        // A setting of the full-text index, kept in its own table.
        EXPECT_EQ(scalar(**db, "SELECT v FROM message_fts_config WHERE k = 'automerge'"), 8);
        if (from >= 1) { // the account kept from the old version got its default folders
            EXPECT_EQ(scalar(**db, "SELECT count(*) FROM folder"), 5);
        }
    }
}

TEST(Migrations, StepFiveChangesOnlyTheVersion) {
    TempDir dir;
    auto v4 = older_database(dir.file("4.db"), 4);
    auto v5 = older_database(dir.file("5.db"), 5);
    // The version number lives in the file header and not in sqlite_master, so two equal schemas
    // can still have different versions.
    EXPECT_EQ(schema_of(*v4), schema_of(*v5));
    EXPECT_EQ(scalar(*v5, "PRAGMA user_version"), 5);
}

TEST(Migrations, StepSevenFoldsTheStoredAttachmentNames) {
    TempDir dir;
    {
        auto v6 = older_database(dir.file("6.db"), 6);
        // One name with capitals and letters outside ASCII, one empty, and one already in folded
        // form.
        ASSERT_TRUE(v6->execute("INSERT INTO attachment(message_id, filename) VALUES "
                                "(1, ?1), (1, ''), (1, 'plain.txt')",
                                "Änderung-ΣΟΦΙΑ-Straße.PDF"));
    }
    auto db = open_database(dir.file("6.db"), kKeyHex);
    ASSERT_TRUE(db) << db.error().text();
    auto folded = (*db)->query_list("SELECT filename_folded FROM attachment ORDER BY id",
                                    [](Statement& s) { return s.text(0); });
    ASSERT_TRUE(folded);
    // Folding goes beyond lower case: "ß" becomes "ss", so "Straße" and "STRASSE" end up the same.
    // The empty name stays an empty text.
    EXPECT_EQ(*folded, (std::vector<std::string>{"änderung-σοφια-strasse.pdf", "", "plain.txt"}));
}

// A store written by the program before the attachment-name index: its
// names are found through the index after the upgrade, and the index follows
// the writes from then on.
TEST(Migrations, StepTenIndexesTheAttachmentNamesAlreadyStored) {
    TempDir dir;
    std::int64_t kept = 0, emptied = 0, orphaned = 0;
    {
        auto v9 = older_database(dir.file("9.db"), 9);
        ASSERT_TRUE(v9->execute("INSERT INTO account(uuid, provider, auth_type, email, "
                                "cred_ref) VALUES ('u', 'imap', 'password', 'e', 'c')"));
        std::int64_t account = v9->last_insert_rowid();
        ASSERT_TRUE(v9->execute("INSERT INTO folder(account_id, remote_name, display_name) "
                                "VALUES (?1, 'INBOX', 'INBOX')",
                                account));
        std::int64_t folder = v9->last_insert_rowid();
        // Adds a message with the given attachment names through replace_attachments, on the old
        // schema, so the names are in the table before the index exists.
        auto add = [&](int uid, std::vector<std::string> names) {
            const std::int64_t id =
                add_stored_message(*v9, account, folder, uid, "files", "", true);
            std::vector<mail::AttachmentInfo> list;
            for (std::string& name : names) {
                mail::AttachmentInfo a;
                a.filename = std::move(name);
                list.push_back(std::move(a));
            }
            EXPECT_TRUE(replace_attachments(*v9, id, list));
            return id;
        };
        kept = add(1, {"Quarterly-Report.PDF", "合同.docx", "ab"});
        emptied = add(2, {"Report-Draft.pdf"});
        // Takes the names away while the store is still old. The index built by the upgrade must
        // follow the rows as they are now and not find "Report-Draft.pdf".
        ASSERT_TRUE(replace_attachments(*v9, emptied, {}));
        orphaned = add(3, {"report-old.pdf"});
        // Orphaned only after its attachment was stored: the name remains in the table and in the
        // index, and the search has to leave it out.
        ASSERT_TRUE(v9->execute("UPDATE message SET orphaned = 1 WHERE id = ?1", orphaned));
    }
    auto db = open_database(dir.file("9.db"), kKeyHex);
    ASSERT_TRUE(db) << db.error().text();
    auto ids = [&](std::string_view match) {
        std::vector<std::int64_t> out;
        // Each hit is a pair whose first part is the message id; the expected lists compare
        // nothing else.
        for (const auto& hit : search_attachment_names(**db, match))
            out.push_back(hit.first);
        return out;
    };
    EXPECT_EQ(scalar(**db, "SELECT count(*) FROM attachment_name_index WHERE "
                           "attachment_name_index MATCH '\"report\"'"),
              2); // the live and the orphaned message's; the emptied one's went
    for (const char* match : {"\"report\"*", "\"pdf\"", "\"合同\"", "\"合\"", "\"ab\""})
        EXPECT_EQ(ids(match), std::vector<std::int64_t>{kept}) << match;
    // "draft" appeared only in the name that was removed before the upgrade.
    EXPECT_TRUE(ids("\"draft\"").empty());

    ASSERT_TRUE(replace_attachments(**db, kept, {}));
    EXPECT_TRUE(ids("\"report\"*").empty());
    // A command of FTS5 written as an insert: it adds no row, and fails if it finds the index
    // inconsistent.
    EXPECT_TRUE((*db)->exec("INSERT INTO attachment_name_index(attachment_name_index) "
                            "VALUES ('integrity-check')"));
}

// A store written before the index of word starts: its rows, of this
// release and of older ones (words kept in the row), get their starts, and
// searches by two letters find what they found through the full-text index
// before; the triggers keep the starts from then on.
TEST(Migrations, StepThirteenGivesTheStoredRowsTheirWordStarts) {
    TempDir dir;
    // Prefixes of two letters, a pair of them, a whole word with a prefix, and "zz", which nothing
    // matches.
    const char* const queries[] = {"ta", "re", "ub", "qu", "ta re", "quarterly ta", "zz"};
    std::map<std::string, std::vector<std::int64_t>> before; // live rows, newest first
    std::int64_t removed = 0;
    {
        auto v12 = older_database(dir.file("12.db"), 12);
        ASSERT_TRUE(v12->execute("INSERT INTO account(uuid, provider, auth_type, email, "
                                 "cred_ref) VALUES ('u', 'imap', 'password', 'e', 'c')"));
        const std::int64_t account = v12->last_insert_rowid();
        ASSERT_TRUE(v12->execute("INSERT INTO folder(account_id, remote_name, display_name) "
                                 "VALUES (?1, 'INBOX', 'INBOX')",
                                 account));
        const std::int64_t folder = v12->last_insert_rowid();
        auto add = [&](int uid, const char* subject, const char* body) {
            return add_stored_message(*v12, account, folder, uid, subject, body, false);
        };
        add(1, "Quarterly report", "tax return attached");
        add(2, "Über die Façade", "naïve résumé");
        // "ta" is found here through "Tabs". This is the row deleted at the end to try the
        // trigger.
        removed = add(3, "Tabs", "北京ta会议");
        const std::int64_t orphaned = add(4, "Taxes", "refund");
        // "Taxes" would match "ta" as well, but an orphaned row must stay out of the results both
        // before and after the upgrade.
        ASSERT_TRUE(v12->execute("UPDATE message SET orphaned = 1 WHERE id = ?1", orphaned));
        add_stored_message(*v12, account, folder, 5, "Old", "kept words tariff", true);
        // Records the answers of the old store by asking its full-text index directly, with the
        // same built query that is used after the upgrade. The order is by received_at, which
        // equals the UID: "ta" gives messages 5, 3 and 1.
        for (const char* query : queries)
            before[query] =
                v12->query_list(
                       "SELECT m.id FROM message_fts AS f, message AS m WHERE "
                       "message_fts MATCH ?1 AND m.id = f.rowid AND m.orphaned = 0 "
                       "ORDER BY m.received_at DESC",
                       [](Statement& s) { return s.int64(0); }, build_fts_query(query).value())
                    .value();
    }
    // A check on the test itself: "tax", "Tabs" and "tariff" make three live matches. Were the old
    // answers all empty, the comparison below would pass without proving anything.
    ASSERT_EQ(before["ta"].size(), 3u); // the message kept with its words among them
    ASSERT_EQ(before["ub"].size(), 1u); // only the folded subject has "uber"
    auto db = open_database(dir.file("12.db"), kKeyHex);
    ASSERT_TRUE(db) << db.error().text();
    // The search answers one line per thread. As every message has a thread of its own, the last
    // message of each line is the message that was found.
    auto search = [&](const char* query) {
        std::vector<std::int64_t> ids;
        auto lines =
            search_thread_summaries(**db, build_fts_query(query).value(), std::nullopt, 0, 50);
        EXPECT_TRUE(lines) << lines.error().text();
        for (const ThreadSummary& line : lines.value_or(std::vector<ThreadSummary>{}))
            ids.push_back(line.last_message_id);
        return ids;
    };
    for (const char* query : queries)
        EXPECT_EQ(search(query), before[query]) << query;
    expect_index_matches_rows(**db);
    ASSERT_TRUE((*db)->execute("DELETE FROM message WHERE id = ?1", removed));
    // Three matches less the deleted "Tabs" leaves two, so the trigger has removed the starts of
    // that row.
    EXPECT_EQ(search("ta").size(), 2u);
    expect_index_matches_rows(**db);
}

// A store from before step 14 loses the indexes no statement reads, keeps
// its rows, and the questions those indexes could answer still seek an
// index instead of reading the whole table.
TEST(Migrations, StepFourteenDropsIndexesNoStatementReads) {
    TempDir dir;
    const std::set<std::string> dropped = {"idx_message_folder_time", "idx_thread_account",
                                           "idx_contact_account", "idx_pgp_key_email"};
    std::int64_t account = 0, folder = 0;
    {
        auto v13 = older_database(dir.file("13.db"), 13);
        // First makes sure that the old version really has these indexes; otherwise their absence
        // later would say nothing about the step.
        for (const std::string& name : dropped)
            EXPECT_TRUE(names_of(*v13, "index").contains(name)) << name;
        ASSERT_TRUE(v13->execute("INSERT INTO account(uuid, provider, auth_type, email, "
                                 "cred_ref) VALUES ('u', 'imap', 'password', 'e', 'c')"));
        account = v13->last_insert_rowid();
        ASSERT_TRUE(v13->execute("INSERT INTO folder(account_id, remote_name, display_name) "
                                 "VALUES (?1, 'INBOX', 'INBOX')",
                                 account));
        folder = v13->last_insert_rowid();
        // Inserted out of order on purpose: the list 3, 2, 1 expected below then has to come from
        // sorting by time, not from the order of row ids.
        for (int uid : {1, 3, 2})
            add_stored_message(*v13, account, folder, uid, "Subject", "body", false);
    }
    auto db = open_database(dir.file("13.db"), kKeyHex);
    ASSERT_TRUE(db) << db.error().text();
    for (const std::string& name : dropped)
        EXPECT_FALSE(names_of(**db, "index").contains(name)) << name;

    const auto listed = list_messages_of_folder(**db, folder, 0, 10);
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::int64_t> uids;
    for (const MessageRecord& m : *listed)
        uids.push_back(m.uid);
    EXPECT_EQ(uids, (std::vector<std::int64_t>{3, 2, 1})); // newest first
    EXPECT_EQ(count_threads(**db, account, folder).value(), 3);
    EXPECT_EQ(count_threads(**db, account, std::nullopt).value(), 3);

    // The fourth column of EXPLAIN QUERY PLAN describes a step in words. The steps are joined into
    // one text, as a statement may have several.
    auto plan = [&](const std::string& sql) {
        const auto lines =
            (*db)->query_list("EXPLAIN QUERY PLAN " + sql, [](Statement& s) { return s.text(3); });
        EXPECT_TRUE(lines) << sql;
        std::string out;
        for (const std::string& line : lines.value_or(std::vector<std::string>{}))
            out += line + "\n";
        return out;
    };
    // The leading column of each question once had an index of its own that is now gone; another
    // index has to serve it.
    for (const char* sql : {"SELECT id FROM message WHERE folder_id = 1",
                            "SELECT count(*) FROM thread WHERE "
                            "account_id = 1",
                            "SELECT id FROM contact WHERE account_id = 1 AND email = 'e'",
                            "SELECT id FROM pgp_key WHERE email = 'e'"}) {
        const std::string steps = plan(sql);
        EXPECT_NE(steps.find("USING"), std::string::npos) << sql << "\n" << steps;
        // Both checks are needed: SQLite can also report a SCAN that is USING an index, which
        // walks the whole index instead of seeking in it.
        EXPECT_EQ(steps.find("SCAN"), std::string::npos) << sql << "\n" << steps;
    }
}

TEST(Migrations, GapsAndBadVersionsStopTheRunner) {
    TempDir dir;
    auto all = migrations();
    // Steps 1, 2 and 4. The runner applies the first two, then meets 4 where 3 is due.
    const Migration with_gap[] = {all[0], all[1], all[3]};
    auto db = older_database(dir.file("gap.db"), 0);
    auto r = run_migrations(*db, with_gap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "sql: Invalid parameter name: 迁移断档：当前 v2，下一脚本却是 v4（须连续）");
    // The steps before the gap stay applied: each one counts on its own, and the error undoes none
    // of them.
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 2);

    // After -1 the next number would be 0, but the first step is 1, so a negative version is
    // reported as a gap too and no step is run on it.
    ASSERT_TRUE(db->exec("PRAGMA user_version=-1;"));
    auto negative = run_migrations(*db);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().text(),
              "sql: Invalid parameter name: 迁移断档：当前 v-1，下一脚本却是 v1（须连续）");

    // A newer program's database opens untouched.
    ASSERT_TRUE(db->exec("PRAGMA user_version=" + std::to_string(kSchemaVersion + 1) + ";"));
    db.reset();
    auto newer = open_database(dir.file("gap.db"), kKeyHex);
    ASSERT_TRUE(newer) << newer.error().text();
    // The higher version is kept. Opening must not set it back to its own, or the newer program
    // would run its step again.
    EXPECT_EQ(scalar(**newer, "PRAGMA user_version"), kSchemaVersion + 1);
}

TEST(Migrations, AFailingStepLeavesNeitherItsChangesNorItsVersion) {
    TempDir dir;
    auto db = older_database(dir.file("f.db"), 3);
    auto all = migrations();
    // The first three are already applied to this file, so only the fourth runs. It first creates
    // a table and then fails, which leaves a change to be undone.
    const Migration broken[] = {
        all[0],
        all[1],
        all[2],
        {4, "CREATE TABLE pgp_key (id INTEGER PRIMARY KEY); SELECT * FROM no_such_table;"},
    };
    auto r = run_migrations(*db, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sql: no such table: no_such_table");
    // The runner has to roll back before it returns; the connection is usable again at once, as
    // the next two queries show.
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), 3);
    // The table was created before the failing statement, so its absence shows that the step and
    // its version number share one transaction.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'pgp_key'"), 0);
    db.reset();
    // So the next open completes instead of tripping over a half-done step.
    auto reopened = open_database(dir.file("f.db"), kKeyHex);
    ASSERT_TRUE(reopened) << reopened.error().text();
    EXPECT_EQ(scalar(**reopened, "PRAGMA user_version"), kSchemaVersion);
}

TEST_F(StoreTest, FullTextIndexFollowsMessageRows) {
    auto account = add_account();
    auto [folder, thread] = inbox_and_thread(db(), account);
    // The row is written by plain SQL, so nothing but the triggers can fill the index. The Chinese
    // words are in fts_tokens alone, which shows that this column is indexed too.
    ASSERT_TRUE(db().execute(
        "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, subject, "
        "snippet_text, fts_tokens, thread_id, created_at, updated_at) VALUES ('m1', ?1, ?2, 1, "
        "1, 'quarterly report', 'numbers attached', '季度 报告', ?3, 0, 0)",
        account, folder, thread));
    auto message = db().last_insert_rowid();
    // A failed query answers -1, so it cannot pass for "no hits" where 0 is expected.
    auto hits = [&](const char* q) {
        return db()
            .query_int("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1", q)
            .value_or(-1);
    };
    EXPECT_EQ(hits("quarterly"), 1);
    EXPECT_EQ(hits("attached"), 1);
    EXPECT_EQ(hits("季度"), 1);

    // A change that touches no indexed column must leave the entry as it is, neither lost nor
    // doubled.
    ASSERT_TRUE(db().execute("UPDATE message SET flags = 1 WHERE id = ?1", message));
    EXPECT_EQ(hits("quarterly"), 1);
    // The entry has to be replaced: the old word goes and the new one is found. An index that only
    // added words would still answer to "quarterly".
    ASSERT_TRUE(db().execute("UPDATE message SET subject = 'annual' WHERE id = ?1", message));
    EXPECT_EQ(hits("quarterly"), 0);
    EXPECT_EQ(hits("annual"), 1);
    ASSERT_TRUE(db().execute("DELETE FROM message WHERE id = ?1", message));
    EXPECT_EQ(hits("annual"), 0);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM message_fts"), 0);
    ASSERT_TRUE(db().exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check');"));
}

// Rows inserted while the connection defers their full-text entries get none
// from the trigger; index_messages gives each exactly one, from the messages
// it is given, and the trigger works again once the deferral ends.
TEST_F(StoreTest, DeferredFullTextEntriesAreGivenOncePerRow) {
    auto account = add_account();
    auto [folder, thread] = inbox_and_thread(db(), account);
    // ?5 fills both subject and fts_tokens, the same text that the NewMessage given to
    // index_messages carries, so both ways of indexing see the same words.
    auto insert = [&](int uid, const std::string& subject) {
        EXPECT_TRUE(db().execute(
            "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, subject, "
            "fts_tokens, thread_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5, "
            "?6, 0, 0)",
            "m" + std::to_string(uid), account, folder, uid, subject, thread));
        return db().last_insert_rowid();
    };
    auto hits = [&](const char* q) {
        return db()
            .query_int("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1", q)
            .value_or(-1);
    };
    // Sized at once and not grown later: `rows` keeps pointers into this vector, and growth would
    // move the messages away from under them.
    std::vector<NewMessage> messages(5);
    std::vector<UnindexedMessage> rows;
    {
        // The deferral lasts as long as this object, so the block decides where it ends and the
        // trigger takes over again.
        DeferredFullText deferred(db());
        for (int uid = 1; uid <= 5; ++uid) {
            NewMessage& m = messages[uid - 1];
            m.subject = "batch 会议 " + std::to_string(uid);
            m.fts_tokens = m.subject;
            rows.push_back({insert(uid, *m.subject), &m});
        }
        // The rows are in the table but not in the index yet. Until index_messages runs, a search
        // on this connection misses them.
        EXPECT_EQ(hits("batch"), 0);
        // Out of order, with a gap.
        const UnindexedMessage some[] = {rows[4], rows[0], rows[1], rows[3]};
        // Four of the five rows; rows[2] is left out, so four hits are expected after this call.
        ASSERT_TRUE(index_messages(db(), some));
        EXPECT_EQ(hits("batch"), 4);
        // Fills the gap with the single row left out. Its id lies between ids already indexed, so
        // entries need not arrive in ascending order. The empty list after it is accepted and does
        // nothing.
        ASSERT_TRUE(index_messages(db(), std::span(rows).subspan(2, 1)));
        ASSERT_TRUE(index_messages(db(), {}));
    }
    EXPECT_EQ(hits("batch"), 5);
    EXPECT_EQ(hits("会议"), 5);
    // Inserted after the block with no call to index_messages: the sixth hit comes from the
    // trigger.
    insert(6, "batch after");
    EXPECT_EQ(hits("batch"), 6);
    expect_index_matches_rows(db());
    // Deletes a row whose entry was made by index_messages, to show that the delete trigger can
    // take out such an entry like one of its own.
    ASSERT_TRUE(db().execute("DELETE FROM message WHERE id = ?1", rows[0].id));
    EXPECT_EQ(hits("batch"), 5);
    expect_index_matches_rows(db());
}

TEST_F(StoreTest, ForeignKeysAreEnforced) {
    auto r = db().execute("INSERT INTO identity(account_id, email) VALUES (42, 'x@y')");
    ASSERT_FALSE(r);
    // execute answers the database layer's own error, so the text lacks the "sql: " that errors of
    // the store functions carry.
    EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, DefaultFoldersFillOnlyWhatIsMissing) {
    // A folder that is already there. `special` is null for a folder without a role, which is
    // stored as NULL.
    struct Existing {
        const char* remote;
        const char* special;
        std::int64_t sort;
    };
    struct Case {
        const char* what;
        std::vector<Existing> existing;
        std::vector<std::pair<std::string, std::int64_t>> inserted; // remote name, sort order
    };
    // A default folder counts as present if its role or its exact name is there. "Trash" with the
    // role trash stands in for "Deleted Messages", and an INBOX without a role is not doubled, but
    // "Inbox" is another name, so INBOX is added. New folders are numbered on from the highest
    // sort order: after 7 come 8, 9, 10 and 11.
    const Case cases[] = {
        {"no folders",
         {},
         {{"INBOX", 1}, {"Drafts", 2}, {"Sent Messages", 3}, {"Deleted Messages", 4}, {"Junk", 5}}},
        {"trash under another name",
         {{"Trash", "trash", 1}},
         {{"INBOX", 2}, {"Drafts", 3}, {"Sent Messages", 4}, {"Junk", 5}}},
        {"INBOX without a role",
         {{"INBOX", nullptr, 7}},
         {{"Drafts", 8}, {"Sent Messages", 9}, {"Deleted Messages", 10}, {"Junk", 11}}},
        {"names compare case included",
         {{"Inbox", nullptr, 1},
          {"Drafts", "drafts", 2},
          {"Sent Messages", "sent", 3},
          {"Deleted Messages", "trash", 4},
          {"Junk", "junk", 5}},
         {{"INBOX", 6}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created behind the seeding's back, as an older program could have.
        auto account = add_account("case-" + std::to_string(++n));
        ASSERT_TRUE(db().execute("DELETE FROM folder WHERE account_id = ?1", account));
        for (const auto& e : c.existing) {
            // A null pointer must not be turned into a string_view; the empty optional carries it
            // to the statement as NULL.
            std::optional<std::string_view> special;
            if (e.special)
                special = e.special;
            ASSERT_TRUE(db().execute("INSERT INTO folder(account_id, remote_name, display_name, "
                                     "special_use, sort_order) VALUES (?1, ?2, ?2, ?3, ?4)",
                                     account, e.remote, special, e.sort));
        }
        auto count = ensure_default_folders(db());
        ASSERT_TRUE(count) << count.error().text();
        // The call covers all accounts, yet the count is that of this case alone: the accounts of
        // earlier cases are complete by now and add nothing.
        EXPECT_EQ(*count, std::int64_t(c.inserted.size()));
        // is_protected = 1 picks out the folders the seeding made; those inserted by hand above do
        // not set it.
        auto got = db().query_list(
            "SELECT remote_name, sort_order FROM folder WHERE account_id = ?1 AND is_protected "
            "= 1 ORDER BY sort_order",
            [](Statement& s) -> DbResult<std::pair<std::string, std::int64_t>> {
                return std::pair{s.text(0).value(), s.int64(1).value()};
            },
            account);
        EXPECT_EQ(got.value(), c.inserted);
        // An existing INBOX keeps its missing role.
        if (c.existing.size() == 1 && std::string(c.existing[0].remote) == "INBOX") {
            EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folder WHERE remote_name = 'INBOX' AND "
                                   "special_use IS NULL AND account_id = " +
                                       std::to_string(account)),
                      1);
        }
    }
    // Every default is now present for every account.
    EXPECT_EQ(ensure_default_folders(db()).value(), 0);
}

TEST_F(StoreTest, DefaultFoldersComeBackAtTheNextOpen) {
    auto account = add_account();
    // This call stands for an earlier open: it makes the five folders, of which one is then
    // deleted.
    ASSERT_EQ(ensure_default_folders(db()).value(), 5);
    EXPECT_EQ(scalar(db(), "SELECT display_name = '收件箱' AND special_use = 'inbox' FROM folder "
                           "WHERE remote_name = 'INBOX'"),
              1);
    ASSERT_TRUE(
        db().execute("DELETE FROM folder WHERE account_id = ?1 AND remote_name = 'Junk'", account));
    // Nothing but the open itself runs the seeding here, so the folder's return shows that it is
    // part of every open.
    reopen();
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM folder WHERE remote_name = 'Junk' AND "
                           "display_name = '垃圾邮件' AND is_protected = 1"),
              1);
}

TEST_F(StoreTest, RepairDecodesOnlyUndecodedDisplayNames) {
    auto account = add_account();
    ASSERT_TRUE(db().execute("DELETE FROM folder"));
    // The form in which an IMAP server gives a name with letters outside ASCII; an old store may
    // have kept it as the display name.
    const std::string sent_utf7 = encode_mailbox_name("已发送");
    struct Case {
        std::string remote;
        std::string display;
        std::string after;
    };
    // A row is looked at if its display name is empty, blank, or seems to be still encoded. The
    // new name is decoded from remote_name and not from the display name, which is why "Shown
    // &AEA-" becomes "Name". A result that is blank or the same as before is not written.
    const Case cases[] = {
        {sent_utf7, sent_utf7, "已发送"},     // still the encoded server name
        {"Work &- Play", "", "Work & Play"},  // empty
        {"Archive", "   ", "Archive"},        // blanks only
        {"Notes", "\t", "\t"},                // not blank to SQL's TRIM: not selected
        {"R&D", "R&D", "R&D"},                // "&" that is no escape
        {"Projects", "Projects", "Projects"}, // equal but plain
        {"&-", "&-", "&"},                    // decodes to a single "&"
        {" ", "", ""},                        // decodes to blank: left alone
        {"Name", "Shown &AEA-", "Name"},      // display name itself encoded
        {"Plain", "Custom", "Custom"},        // not selected at all
    };
    for (const auto& c : cases)
        ASSERT_TRUE(db().execute("INSERT INTO folder(account_id, remote_name, display_name) "
                                 "VALUES (?1, ?2, ?3)",
                                 account, c.remote, c.display));
    auto changed = repair_folder_display_names(db());
    ASSERT_TRUE(changed) << changed.error().text();
    // The five are the sent folder, "Work & Play", "Archive", "&" and "Name". Rows that were
    // looked at but kept their text are not counted.
    EXPECT_EQ(*changed, 5);
    for (const auto& c : cases) {
        auto shown = db().query_optional(
            "SELECT display_name FROM folder WHERE remote_name = ?1",
            [](Statement& s) { return s.text(0); }, c.remote);
        ASSERT_TRUE(shown && *shown) << c.remote;
        EXPECT_EQ(**shown, c.after) << c.remote;
    }
}

TEST(OpenDatabase, WalIsCheckpointedOnlyAboveThirtyTwoMebibytes) {
    TempDir dir;
    std::string db_path = dir.file("w.db");
    EXPECT_FALSE(wal_exceeds_threshold(db_path)); // missing log
    // The limit itself is still allowed; one byte more is the first size that counts as too large.
    for (auto [size, expected] : {std::pair{kWalCheckpointThreshold, false},
                                  std::pair{kWalCheckpointThreshold + 1, true}}) {
        // resize_file needs an existing file, so the left side of the comma creates it empty and
        // the right side gives its path. Only the size matters here, and the content is never read
        // as a log.
        std::filesystem::resize_file((std::ofstream(db_path + "-wal").close(), db_path + "-wal"),
                                     std::uintmax_t(size));
        EXPECT_EQ(wal_exceeds_threshold(db_path), expected) << size;
    }
}

TEST_F(StoreTest, LargeWalIsTruncatedAtOpen) {
    auto account = add_account();
    (void)account;
    // Closing moves the new account from the log into the database file. The real log can then be
    // replaced without losing the row, which is counted again at the end.
    db_.reset();
    // A log beyond the limit; its content is not a valid log, which the
    // engine treats as empty.
    std::ofstream(path_ + "-wal").close();
    std::filesystem::resize_file(path_ + "-wal", std::uintmax_t(kWalCheckpointThreshold + 1));
    reopen();
    // Read while the store is open. The file is still there but empty, so the log was cut down and
    // not merely left for reuse at its full size.
    EXPECT_EQ(std::filesystem::file_size(path_ + "-wal"), 0u);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM account"), 1);
}

TEST_F(StoreTest, MetaValuesAreReplacedAndAbsentKeysAnswerNothing) {
    // A key that was never set is a success holding nothing, so callers can tell it from a failed
    // read.
    EXPECT_EQ(get_meta(db(), "never").value(), std::nullopt);
    ASSERT_TRUE(set_meta(db(), "legacy_body_reparse", "1"));
    ASSERT_TRUE(set_meta(db(), "legacy_body_reparse", "2"));
    EXPECT_EQ(get_meta(db(), "legacy_body_reparse").value(), "2");
}

TEST_F(StoreTest, SqlcipherToolOpensOurDatabase) {
    auto account = add_account();
    (void)account;
    // Closed first, so that the other program finds everything in the main file and meets no open
    // connection.
    db_.reset();
    std::string script = dir_.file("cli.sql");
    // The key must be the first statement. In the form x'...' SQLCipher takes the hex digits as
    // the key itself and does not derive one from a passphrase, so the tool only gets in if the
    // store was keyed in that way too.
    std::ofstream(script) << "PRAGMA key = \"x'" << kKeyHex << "'\";\n"
                          << "SELECT 'version=' || user_version FROM pragma_user_version;\n"
                          << "SELECT 'tables=' || count(*) FROM sqlite_master WHERE type = "
                             "'table' AND name IN ('account','folder','message','message_fts',"
                             "'pgp_key','contact');\n"
                          << "SELECT 'accounts=' || count(*) FROM account;\n";
    // Needs the sqlcipher program on the search path. Its error output is joined to the normal
    // one, so a failure shows in the text the checks print.
    std::string cmd = "sqlcipher -batch '" + path_ + "' < '" + script + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 256> buf{};
    // fgets reads at most 255 characters at a time; longer lines arrive in pieces and are put
    // together again by appending.
    while (std::fgets(buf.data(), int(buf.size()), pipe))
        out += buf.data();
    // pclose waits for the program and gives its exit status, so a missing tool fails here, before
    // the output is looked at.
    ASSERT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("version=" + std::to_string(kSchemaVersion)), std::string::npos) << out;
    // The script asks for six tables by name, so tables added by later steps do not change this
    // number.
    EXPECT_NE(out.find("tables=6"), std::string::npos) << out;
    EXPECT_NE(out.find("accounts=1"), std::string::npos) << out;
}
