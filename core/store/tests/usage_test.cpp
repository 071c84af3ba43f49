#include "raw_rows.hpp"
#include "store/usage.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

using UsageTest = RawRowsTest;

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
    attachment(orphan, 500);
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
    const Line want[] = {{b, 0, 0}, {c, 0, 0}, {a, 2, 2157}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(usage->folders[i].folder_id, want[i].id) << i;
        EXPECT_EQ(usage->folders[i].messages, want[i].messages) << i;
        EXPECT_EQ(usage->folders[i].bytes, want[i].bytes) << i;
    }
    EXPECT_EQ(usage->folders[2].display_name, "a");
}

} // namespace
