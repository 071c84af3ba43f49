/*
 * Runs the SQLite wrapper against in-memory databases and fixes what its callers may rely on:
 * typed reads that never convert, empty values kept apart from NULL, exact error texts, cached
 * statements that can be reused, and rollback without a commit. Calls hand back a result that
 * tests false on failure, so the tests assert it before reading the value. Where a query may find
 * nothing, an optional sits inside that result, and the two layers mean different things.
 */
#include "store/database.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace orvan;
using namespace orvan::store;

namespace {

// Every connection to :memory: is a separate database, so rows from one test cannot reach another.
// The UNIQUE on s lets a test provoke a constraint error, and id numbers the rows in order of
// insertion.
std::unique_ptr<Database> memory_db() {
    // value() throws on a failed open: this test fails, the others still run.
    auto db = Database::open(":memory:");
    EXPECT_TRUE(db);
    auto r = db.value()->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT UNIQUE, "
                              "b BLOB, r REAL);");
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*db);
}

} // namespace

TEST(Statement, BoundValuesReadBackWithTheirTypes) {
    auto db = memory_db();
    std::optional<std::int64_t> none;
    Bytes blob{0, 1, 2, 255};
    // The explicit length 3 keeps the zero byte inside the text; built from the literal alone, the
    // string would end at "a".
    ASSERT_TRUE(db->execute("INSERT INTO t(n, s, b) VALUES (?1, ?2, ?3)", std::int64_t{-7},
                            std::string("a\0b", 3), ByteView(blob)));
    ASSERT_TRUE(
        db->execute("INSERT INTO t(n, s) VALUES (?1, ?2)", none, std::optional<std::string>()));
    auto rows = db->query_list("SELECT n, s, b FROM t ORDER BY id", [](Statement& s) {
        struct R {
            std::optional<std::int64_t> n;
            std::optional<std::string> s;
            Bytes b;
        };
        // Two layers: the result says whether the read worked, the optional inside whether the
        // column was NULL. The dereference in the return removes only the first.
        auto n = s.opt_int64(0);
        auto t = s.opt_text(1);
        Bytes b = s.is_null(2) ? Bytes() : s.blob(2).value();
        return DbResult<R>(R{*n, *t, b});
    });
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].n, -7);
    EXPECT_EQ((*rows)[0].s, std::string("a\0b", 3));
    EXPECT_EQ((*rows)[0].b, blob);
    EXPECT_EQ((*rows)[1].n, std::nullopt);
    EXPECT_EQ((*rows)[1].s, std::nullopt);
}

TEST(Statement, EmptyValuesBindAsEmptyNotNull) {
    // Empty views without storage of their own (default-constructed ones)
    // must still store the empty text or blob, not NULL.
    auto db = Database::open(":memory:");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("CREATE TABLE e (s TEXT NOT NULL, b BLOB NOT NULL);"));
    auto inserted =
        (*db)->execute("INSERT INTO e(s, b) VALUES (?1, ?2)", std::string_view(), ByteView());
    ASSERT_TRUE(inserted) << inserted.error().text();
    // length() of NULL is NULL and would turn the whole concatenation into NULL, so the expected
    // text can appear only if both columns hold real, empty values.
    auto types = (*db)->query_optional(
        "SELECT typeof(s) || ',' || typeof(b) || ',' || length(s) || ',' || length(b) FROM e",
        [](Statement& s) { return s.text(0); });
    ASSERT_TRUE(types && *types);
    EXPECT_EQ(**types, "text,blob,0,0");
}

TEST(Statement, ReadsOfAnotherStorageTypeFailInsteadOfConverting) {
    auto db = memory_db();
    // SQLite's own integer read would turn these three columns into 0, 12 and 1 without complaint.
    ASSERT_TRUE(db->exec("INSERT INTO t(n, s, r) VALUES (NULL, '12', 1.5);"));
    auto stmt = db->query("SELECT n, s, r FROM t");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value());
    struct Case {
        const char* what;
        DbResult<std::int64_t> got;
        const char* text;
    };
    Case cases[] = {
        {"null as integer", stmt->int64(0), "Invalid column type Null at index: 0, name: n"},
        {"text as integer", stmt->int64(1), "Invalid column type Text at index: 1, name: s"},
        {"real as integer", stmt->int64(2), "Invalid column type Real at index: 2, name: r"},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_EQ(c.got.error().kind(), DbError::Kind::ColumnType) << c.what;
        EXPECT_EQ(c.got.error().text(), c.text) << c.what;
    }
    EXPECT_FALSE(stmt->text(0));
    EXPECT_FALSE(stmt->boolean(1));
    EXPECT_FALSE(stmt->opt_text(2)); // a present value of the wrong type is still an error
}

TEST(Statement, ParameterCountMustMatch) {
    auto db = memory_db();
    // SQLite treats an unbound parameter as NULL, so without this check the row would be stored
    // with s missing.
    auto r = db->execute("INSERT INTO t(n, s) VALUES (?1, ?2)", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Wrong number of parameters passed to query. Got 1, needed 2");
}

TEST(Statement, EngineErrorsCarryExtendedCodeAndMessage) {
    auto db = memory_db();
    ASSERT_TRUE(db->execute("INSERT INTO t(s) VALUES (?1)", "x"));
    auto dup = db->execute("INSERT INTO t(s) VALUES (?1)", "x");
    ASSERT_FALSE(dup);
    // The extended code is 2067, the basic SQLITE_CONSTRAINT (19) plus 8 * 256; the basic code
    // alone would not tell which kind of constraint failed.
    EXPECT_EQ(dup.error().code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.s");
    // The cached statement is usable again after its failure.
    EXPECT_TRUE(db->execute("INSERT INTO t(s) VALUES (?1)", "y"));

    auto bad = db->prepare("SELECT nope FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "no such column: nope");
}

TEST(Statement, SingleRowQueriesTellNoRowApart) {
    auto db = memory_db();
    auto none = db->query_optional(
        "SELECT n FROM t WHERE id = ?1", [](Statement& s) { return s.int64(0); }, 1);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The same empty answer is an error here, because query_int has no optional in which to report
    // it.
    auto missing = db->query_int("SELECT n FROM t WHERE id = ?1", 1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_no_rows());
    EXPECT_EQ(missing.error().text(), "Query returned no rows");
}

TEST(Statement, TheSameCachedSqlCanBeUsedWhileItIsOpen) {
    auto db = memory_db();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(db->execute("INSERT INTO t(n) VALUES (?1)", i));
    const char* sql = "SELECT n FROM t WHERE n >= ?1 ORDER BY n";
    // Stays open while the loop runs the same text with other values. Sharing one statement would
    // rebind and reset this one in the middle of its rows.
    auto outer = db->query(sql, 1);
    ASSERT_TRUE(outer);
    std::int64_t sum = 0;
    while (outer->step().value()) {
        std::int64_t n = outer->int64(0).value();
        auto inner = db->query_list(
            sql, [](Statement& s) { return s.int64(0); }, n);
        ASSERT_TRUE(inner);
        sum += std::int64_t(inner->size());
    }
    // The inner query finds 3 rows for n = 1, 2 for n = 2 and 1 for n = 3.
    EXPECT_EQ(sum, 3 + 2 + 1);
}

// The cache tells long texts apart by more than their ends and length: two
// queries of the same length, alike but for the middle, each run as written.
TEST(Statement, CachedSqlAlikeAtBothEndsKeepsItsOwnStatement) {
    auto db = memory_db();
    ASSERT_TRUE(db->execute("INSERT INTO t(id, n) VALUES (1, 7)"));
    const std::string head = "SELECT /* a comment long enough to make the text's start alike */ ";
    const std::string tail =
        " FROM t WHERE id = ?1 /* and a comment long enough for its end too */";
    // With n = 7 the texts give 8 and 14, so a mix-up shows in the value. The second round repeats
    // both after each has already run.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(db->query_int(head + "n + 1" + tail, 1).value(), 8);
        EXPECT_EQ(db->query_int(head + "n * 2" + tail, 1).value(), 14);
    }
}

TEST(Transaction, RollsBackUnlessCommitted) {
    auto db = memory_db();
    {
        auto tx = Transaction::begin(*db);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->execute("INSERT INTO t(n) VALUES (1)"));
    }
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(db->query_int("SELECT count(*) FROM t").value(), 0);
    {
        // SQLite refuses a BEGIN inside an open transaction, so this also depends on the rollback
        // above having ended the first one.
        auto tx = Transaction::begin(*db, "BEGIN DEFERRED");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->execute("INSERT INTO t(n) VALUES (1)"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(db->query_int("SELECT count(*) FROM t").value(), 1);
}
