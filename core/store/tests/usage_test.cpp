/*
 * Checks what get_storage_usage reports for an account, in total and per folder, and how it gets
 * there. The tests build rows with the fixture's helpers, make one call, and compare the result
 * with sums worked out by hand from body and attachment sizes. One test leaves that function aside
 * and runs the SQL length expressions on a scratch table, since the byte counts rest on them. The
 * last looks at SQLite's page cache counter instead of the result alone, so it depends on the
 * order of writing, reopening, resetting the counter and measuring.
 */
#include "raw_rows.hpp"
#include "store/usage.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <variant>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

using UsageTest = RawRowsTest;

// An account without folders is a success with zeros and an empty list, not an error.
TEST_F(UsageTest, EmptyAccount) {
    auto account = add_account();
    auto usage = get_storage_usage(db(), account);
    ASSERT_TRUE(usage) << usage.error().text();
    EXPECT_EQ(usage->total_messages, 0);
    EXPECT_EQ(usage->total_bytes, 0);
    EXPECT_TRUE(usage->folders.empty());
}

TEST_F(UsageTest, MeasuresBytesOfLiveMessagesPerFolder) {
    auto account = add_account("acct-1");
    auto other = add_account("acct-2");
    // Sort orders 2, 1, 1 for ids in creation order: lists as b, c, a.
    auto a = folder(account, "a", 2);
    auto b = folder(account, "b", 1);
    auto c = folder(account, "c", 1);
    auto x = folder(other, "x", 0);
    auto t = thread(account);
    auto t2 = thread(other);

    // Two characters of three UTF-8 bytes each: this body counts as 6 bytes, not 2.
    auto chinese =
        message({.account = account, .folder = a, .thread = t, .uid = 1, .body = "你好"});
    attachment(chinese, 100);
    attachment(chinese, 2048);
    message({.account = account, .folder = a, .thread = t, .uid = 2, .body = "abc"});
    message({.account = account,
             .folder = a,
             .thread = t,
             .uid = 3,
             .body = "orphan body",
             .orphaned = true});
    auto orphan = message(
        {.account = account, .folder = b, .thread = t, .uid = 4, .body = "x", .orphaned = true});
    // The 500 bytes hang on an orphaned message, so they must stay out of the sums along with its
    // body.
    attachment(orphan, 500);
    // Would add one message and 9 bytes if the query did not keep to the account asked for.
    message({.account = other, .folder = x, .thread = t2, .uid = 1, .body = "elsewhere"});

    auto usage = get_storage_usage(db(), account);
    ASSERT_TRUE(usage) << usage.error().text();
    EXPECT_EQ(usage->total_messages, 2);
    EXPECT_EQ(usage->total_bytes, 6 + 100 + 2048 + 3);
    ASSERT_EQ(usage->folders.size(), 3u);
    struct Line {
        std::int64_t id;
        std::int64_t messages;
        std::int64_t bytes;
    };
    // Folders without live messages still get a line: b holds only an orphan, c nothing. For a, 6
    // + 100 + 2048 + 3 = 2157.
    const Line want[] = {{b, 0, 0}, {c, 0, 0}, {a, 2, 2157}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(usage->folders[i].folder_id, want[i].id) << i;
        EXPECT_EQ(usage->folders[i].messages, want[i].messages) << i;
        EXPECT_EQ(usage->folders[i].bytes, want[i].bytes) << i;
    }
    EXPECT_EQ(usage->folders[2].display_name, "a");
}

// A body is measured by octet_length(), which must give what the length of
// its cast to a blob gave, for everything the column can hold: TEXT with any
// bytes (nothing checks that a body is valid UTF-8), and, should a row ever
// carry one, a NULL, a blob or a number.
TEST_F(UsageTest, OctetLengthCountsWhatTheLengthOfTheBlobCastCounted) {
    using Value = std::variant<std::nullopt_t, std::string, Bytes, std::int64_t>;
    std::string large;
    // Each round adds 23 bytes, 12 of them for the four Chinese characters, so the text ends at
    // 1,380,000 bytes.
    for (int i = 0; i < 60000; ++i)
        large += "邮件正文 mail body ";
    struct Case {
        const char* name;
        Value value;
        std::optional<std::int64_t> bytes;
    };
    // The explicit length 3 keeps the bytes from the nul onwards in the string. The integer is
    // stored as the text "-12345" because of the column's TEXT affinity, hence 6 bytes; a blob is
    // left as it is by that affinity.
    const Case cases[] = {
        {"ascii", std::string("plain text"), 10},
        {"chinese", std::string("你好，世界"), 15},
        {"empty", std::string(), 0},
        {"null", std::nullopt, std::nullopt},
        {"large, over many pages", large, std::int64_t(large.size())},
        {"invalid utf-8 text", std::string("\xff\xfe\xc3"), 3},
        {"text with a nul byte", std::string("a\0b", 3), 3},
        {"blob", Bytes{0xff, 0x00, 0xfe, 0x80}, 4},
        {"integer", std::int64_t{-12345}, 6},
    };
    ASSERT_GT(large.size(), 1'000'000u);
    ASSERT_TRUE(db().exec("CREATE TEMP TABLE body(name TEXT, v TEXT)"));
    for (const Case& c : cases) {
        auto insert = db().prepare("INSERT INTO body VALUES (?1, ?2)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, c.name));
        ASSERT_TRUE(std::visit([&](const auto& v) { return insert->bind(2, v); }, c.value));
        ASSERT_TRUE(insert->run());
    }
    // IS gives 1 when both sides are NULL, where = would give NULL and fail the check on the null
    // row. Ordering by rowid returns the rows in the order of insertion, so they pair up with the
    // cases.
    auto stmt = db().prepare("SELECT name, octet_length(v), LENGTH(CAST(v AS BLOB)), "
                             "octet_length(v) IS LENGTH(CAST(v AS BLOB)) FROM body ORDER BY rowid");
    ASSERT_TRUE(stmt);
    for (const Case& c : cases) {
        ASSERT_TRUE(*stmt->step()) << c.name;
        EXPECT_EQ(*stmt->text(0), c.name);
        EXPECT_EQ(*stmt->opt_int64(1), c.bytes) << c.name;
        EXPECT_EQ(*stmt->opt_int64(2), c.bytes) << c.name;
        EXPECT_EQ(*stmt->int64(3), 1) << c.name;
    }
    // No row may be left once every case has been matched.
    EXPECT_FALSE(*stmt->step());
}

// Counts pages read from the file, not time: large bodies must not be read
// to learn their sizes.
TEST_F(UsageTest, LargeBodiesAreMeasuredWithoutReadingThem) {
    auto account = add_account();
    auto inbox = folder(account, "INBOX");
    auto t = thread(account);
    const std::string body(1 << 20, 'x');
    constexpr int kMessages = 4;
    for (int uid = 1; uid <= kMessages; ++uid) {
        auto m =
            message({.account = account, .folder = inbox, .thread = t, .uid = uid, .body = body});
        attachment(m, 10);
    }
    // And a small one that fits its page.
    message({.account = account, .folder = inbox, .thread = t, .uid = 99, .body = "你好"});
    reopen(); // nothing cached
    int misses = 0, highwater = 0;
    // Read only to set the counter back to zero, so that pages loaded while reopening are not
    // charged to the measurement; the value obtained here is not used.
    ASSERT_EQ(sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highwater,
                                /*reset=*/1),
              SQLITE_OK);

    auto usage = get_storage_usage(db(), account);
    ASSERT_TRUE(usage) << usage.error().text();
    // 4 * (1048576 + 10) + 6 = 4194350.
    const std::int64_t want = kMessages * (std::int64_t(body.size()) + 10) + 6;
    EXPECT_EQ(usage->total_messages, kMessages + 1);
    EXPECT_EQ(usage->total_bytes, want);
    std::int64_t folder_bytes = 0;
    for (const FolderUsage& f : usage->folders)
        folder_bytes += f.folder_id == inbox ? f.bytes : 0;
    EXPECT_EQ(folder_bytes, want);

    // Holds just the misses since the reset. The four large bodies together span over 1000 pages,
    // so the limit below fails even if a single one is read through.
    ASSERT_EQ(sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highwater, 0),
              SQLITE_OK);
    // One body alone fills more than 250 pages of 4 KiB.
    EXPECT_LT(misses, 100);
}

} // namespace
