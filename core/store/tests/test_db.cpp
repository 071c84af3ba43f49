#include "test_db.hpp"

#include <cstdlib>
#include <unistd.h>

namespace orvan::store::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer. The
    // pointer it returns is that same buffer, which is why path_ takes a copy before tmpl goes out
    // of scope.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvan-store-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    // A fatal gtest assertion can't be used in a constructor, and no test can run without its
    // folder, so the process ends here.
    if (!made)
        std::abort();
    path_ = made;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// db() dereferences db_, so it may be used only once this has succeeded. A fixture that overrides
// SetUp has to call this one first.
void StoreTest::SetUp() {
    path_ = dir_.file("orvan.db");
    auto opened = open_database(path_, kKeyHex);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
}

void StoreTest::reopen() {
    // The old connection is dropped before the file is opened again, so the new one reads what was
    // stored in the file. References taken from db() before this call are dangling afterwards.
    db_.reset();
    auto opened = open_database(path_, kKeyHex);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
}

std::int64_t StoreTest::add_account(const std::string& uuid) {
    // The uuid is bound once and used twice, as uuid and as cred_ref. The row id has to be read
    // before another insert on this connection, since last_insert_rowid follows the latest one.
    auto r = db_->execute("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                          "VALUES (?1, 'imap', 'password', 'a@example.com', ?1)",
                          uuid);
    EXPECT_TRUE(r) << r.error().text();
    return db_->last_insert_rowid();
}

// On failure the test goes on with -999, a value that no count can equal.
std::int64_t scalar(Database& db, const std::string& sql) {
    auto v = db.query_int(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().text();
    return v.value_or(-999);
}

std::string indexed_words(Database& db, std::int64_t id) {
    // An fts5vocab table of type instance has one row per occurrence of a word, so ordering by
    // offset gives back the word order, repeats included. It lives in temp and leaves the main
    // schema alone; IF NOT EXISTS allows several calls in one test.
    EXPECT_TRUE(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.indexed_words USING "
                        "fts5vocab(main, message_fts, instance)"));
    auto words = db.query_list(
        "SELECT term FROM temp.indexed_words WHERE doc = ?1 AND col = 'fts_tokens' "
        "ORDER BY offset",
        [](Statement& s) { return s.text(0); }, id);
    EXPECT_TRUE(words) << words.error().text();
    std::string joined;
    for (const std::string& word : words.value_or(std::vector<std::string>{}))
        joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

void expect_index_matches_rows(Database& db) {
    // The same index built afresh from the rows, compared entry by entry
    // (word, row, column, position) both ways.
    ASSERT_TRUE(db.exec(
        "DROP TABLE IF EXISTS temp.rows_fts; DROP TABLE IF EXISTS temp.rows_words; "
        "DROP TABLE IF EXISTS temp.index_words; "
        "CREATE VIRTUAL TABLE temp.rows_fts USING fts5(subject, snippet_text, fts_tokens, "
        "tokenize='unicode61'); "
        "INSERT INTO temp.rows_fts(rowid, subject, snippet_text, fts_tokens) SELECT id, subject, "
        "snippet_text, CASE WHEN fts_tokens <> '' THEN fts_tokens ELSE orvan_fts_tokens(subject, "
        "from_text, recipients, body_text) END FROM message; "
        "CREATE VIRTUAL TABLE temp.rows_words USING fts5vocab(temp, rows_fts, instance); "
        "CREATE VIRTUAL TABLE temp.index_words USING fts5vocab(main, message_fts, instance);"));
    // EXCEPT shows only what the left side has and the right side lacks, hence the two calls with
    // the names swapped. A failed query yields a non-empty list, so it can't pass for two equal
    // sides.
    auto differ = [&](const char* a, const char* b) {
        return db
            .query_list(std::string("SELECT term || ' row ' || doc || ' ' || col || ' at ' || "
                                    "offset FROM (SELECT term, doc, col, offset FROM temp.") +
                            a + " EXCEPT SELECT term, doc, col, offset FROM temp." + b + ")",
                        [](Statement& s) { return s.text(0); })
            .value_or(std::vector<std::string>{"(query failed)"});
    };
    EXPECT_EQ(differ("index_words", "rows_words"), std::vector<std::string>{})
        << "entries of the index no row gives";
    EXPECT_EQ(differ("rows_words", "index_words"), std::vector<std::string>{})
        << "entries of the rows missing from the index";
    // This insert is an FTS5 command and adds no row; it fails when the index is inconsistent.
    EXPECT_TRUE(db.exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));

    // Each row's word starts are the starts of exactly the words the index
    // holds for it, so that a start finds the rows a prefix search of the
    // index finds.
    ASSERT_TRUE(db.exec("DROP TABLE IF EXISTS temp.start_words; CREATE VIRTUAL TABLE "
                        "temp.start_words USING fts5vocab(main, message_word_starts, instance);"));
    // A start is the first two characters of a word that begins with two characters from a-z or
    // 0-9. "report" gives "re", while "x" and "邮件" give none. from_index picks the side to
    // subtract from: true finds starts that are missing, false finds starts that belong to no
    // word.
    auto starts_differ = [&](bool from_index) {
        const std::string of_index = "SELECT DISTINCT substr(term, 1, 2) AS start, doc FROM "
                                     "temp.index_words WHERE term GLOB '[a-z0-9][a-z0-9]*'";
        const std::string kept = "SELECT term AS start, doc FROM temp.start_words";
        return db
            .query_list("SELECT start || ' row ' || doc FROM (" + (from_index ? of_index : kept) +
                            " EXCEPT " + (from_index ? kept : of_index) + ")",
                        [](Statement& s) { return s.text(0); })
            .value_or(std::vector<std::string>{"(query failed)"});
    };
    EXPECT_EQ(starts_differ(true), std::vector<std::string>{}) << "word starts missing";
    EXPECT_EQ(starts_differ(false), std::vector<std::string>{}) << "word starts of no word";
    EXPECT_TRUE(
        db.exec("INSERT INTO message_word_starts(message_word_starts) VALUES ('integrity-check')"));
    // The vocabulary tables go before rows_fts, which rows_words reads from.
    EXPECT_TRUE(db.exec("DROP TABLE temp.start_words; DROP TABLE temp.index_words; "
                        "DROP TABLE temp.rows_words; DROP TABLE temp.rows_fts;"));
}

} // namespace orvan::store::test
