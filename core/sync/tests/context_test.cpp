/*
 * Checks the small types a sync run shares: event names and their JSON, the event channel, the
 * cancel registry, the database handle and the error texts. The tests build these directly,
 * without a server or a run. The database handle is tried against real databases, one in memory
 * for the lock and one in a temporary directory for the page cache.
 */
#include "store/open.hpp"
#include "sync/cancel_registry.hpp"
#include "sync/db_handle.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_event.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvan::sync {
namespace {

TEST(SyncEventTest, KindNamesFollowTheValueTable) {
    const std::pair<SyncEventKind, std::string_view> cases[] = {
        {SyncEventKind::Started, "Started"},
        {SyncEventKind::FolderSynced, "FolderSynced"},
        {SyncEventKind::MessageFetched, "MessageFetched"},
        {SyncEventKind::Completed, "Completed"},
        {SyncEventKind::Failed, "Failed"},
        {SyncEventKind::Cancelled, "Cancelled"},
        {SyncEventKind::OpsReplayed, "OpsReplayed"},
    };
    // Counts up along the table, so the cases must stand in value order from 0; a renumbered kind
    // fails here even if its name still fits.
    int value = 0;
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(static_cast<int>(kind), value++);
        EXPECT_EQ(sync_event_kind_name(kind), name);
    }
}

TEST(SyncEventTest, PayloadJsonKeepsKeyOrderAndNullFolder) {
    SyncEvent without{7, SyncEventKind::Started, std::nullopt, "full_sync 开始", std::nullopt};
    EXPECT_EQ(sync_event_payload_json(to_payload(without)),
              R"({"accountId":7,"kind":"Started","folder":null,"detail":"full_sync 开始"})");
    // The row id 3 given last must not appear in the JSON, and the folder name must come out byte
    // for byte.
    SyncEvent with{7, SyncEventKind::MessageFetched, "&UXZO1mWHTvZZOQ-", "新邮件落库 #3", 3};
    EXPECT_EQ(
        sync_event_payload_json(to_payload(with)),
        R"({"accountId":7,"kind":"MessageFetched","folder":"&UXZO1mWHTvZZOQ-","detail":"新邮件落库 #3"})");
    EXPECT_EQ(sync_report_json(SyncReport{3, 2, 1}),
              R"({"pulledNew":3,"flagsUpdated":2,"orphaned":1})");
    // Quotes and line ends escaped; bytes that are no UTF-8 replaced.
    SyncEvent quoted{7, SyncEventKind::FolderSynced, "a\"b", "c\nd", std::nullopt};
    // Valid UTF-8, so this takes the hand-written way and checks its escapes.
    EXPECT_EQ(sync_event_payload_json(to_payload(quoted)),
              R"({"accountId":7,"kind":"FolderSynced","folder":"a\"b","detail":"c\nd"})");
    // The lone byte 0xFF is not valid UTF-8, which sends the whole payload through the JSON
    // library; the line end in the detail must come out escaped just as above.
    SyncEvent broken{7, SyncEventKind::FolderSynced, "bad\xFF", "c\nd", std::nullopt};
    EXPECT_EQ(sync_event_payload_json(to_payload(broken)),
              R"({"accountId":7,"kind":"FolderSynced","folder":"bad�","detail":"c\nd"})");
}

TEST(SyncEventTest, SendAfterTheReceiverIsGoneIsDropped) {
    auto channel = std::make_shared<SyncEventChannel>();
    EXPECT_TRUE(channel->send(SyncEvent{1, SyncEventKind::Started, {}, "a", {}}));
    channel->close();
    // A closed channel refuses the event by its return value and does not throw.
    EXPECT_FALSE(channel->send(SyncEvent{1, SyncEventKind::Completed, {}, "b", {}}));
    // What was queued before the close can still be received; the refused "b" never arrives.
    EXPECT_EQ(channel->try_receive()->detail, "a");
    EXPECT_FALSE(channel->try_receive());
}

TEST(CancelRegistryTest, RequestSetsOnlyTheRegisteredRun) {
    CancelRegistry registry;
    // With no run registered for the account there is nothing to set, and the answer says so.
    EXPECT_FALSE(registry.request_cancel(1));
    auto old_flag = new_cancel_flag();
    auto new_flag = new_cancel_flag();
    registry.put(1, old_flag);
    registry.put(1, new_flag); // a new run replaces the entry
    EXPECT_TRUE(registry.request_cancel(1));
    EXPECT_FALSE(is_cancelled(old_flag));
    EXPECT_TRUE(is_cancelled(new_flag));
    EXPECT_FALSE(is_cancelled(nullptr));
    // The replaced run ending does not take the new run's entry with it.
    registry.remove(1, old_flag);
    // Cleared first, so that the check below shows the second request setting it, not the first
    // one's leftover.
    new_flag->store(false);
    EXPECT_TRUE(registry.request_cancel(1));
    EXPECT_TRUE(is_cancelled(new_flag));
    // This time the flag is the registered one, so the entry goes and the next request finds
    // nothing.
    registry.remove(1, new_flag);
    EXPECT_FALSE(registry.request_cancel(1));
}

TEST(DbHandleTest, HolderLeavingByExceptionPoisonsTheConnection) {
    auto db = store::Database::open(":memory:");
    ASSERT_TRUE(db);
    auto handle = make_database_handle(std::move(*db));
    {
        auto locked = lock_db(*handle);
        ASSERT_TRUE(locked);
        EXPECT_TRUE((*locked)->exec("CREATE TABLE t(x)"));
    }
    // The lock is a temporary, released at the end of this statement, so the next lock_db does not
    // meet it.
    EXPECT_TRUE(lock_db(*handle)); // released normally: usable again
    try {
        auto locked = lock_db(*handle);
        // Unwinding destroys `locked` while the exception is in flight, which is what marks the
        // handle as poisoned; catching it afterwards does not undo that.
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    auto refused = lock_db(*handle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::Poisoned);
    EXPECT_EQ(refused.error().text(), "db poisoned: poisoned lock: another task failed inside");
}

// The idle release gives back the cache a full read left, never waits for a
// holder, and is no use of its own.
TEST(DbHandleTest, ReleasesTheUnusedCacheOnlyWhenNobodyHoldsIt) {
    std::string dir = (std::filesystem::temp_directory_path() / "orvan-db-handle-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `dir` may be used only after this
    // call.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    struct Removed {
        std::string dir;
        // `removed` is declared before the database and its handle, so it is destroyed after them
        // and the directory goes once the connection is closed. The error_code overload reports a
        // failed removal without throwing from the destructor.
        ~Removed() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } removed{dir};
    auto db = store::Database::open(dir + "/cache.db");
    ASSERT_TRUE(db);
    auto handle = make_database_handle(std::move(*db));
    const std::uint64_t uses_before = handle->uses();
    std::int64_t filled = 0;
    {
        auto locked = lock_db(*handle);
        ASSERT_TRUE(locked);
        // A negative cache_size counts in KiB, so the cache may hold 16 MiB; 6000 rows of 2000
        // bytes are 12,000,000 bytes, about 11.4 MiB, and fit in it.
        ASSERT_TRUE((*locked)->exec(
            "PRAGMA cache_size = -16384; CREATE TABLE t(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 "
            "UNION ALL SELECT i + 1 FROM n WHERE i < 6000) INSERT INTO t SELECT randomblob(2000) "
            "FROM n; SELECT sum(length(b)) FROM t;"));
        filled = (*locked)->cache_bytes();
    }
    EXPECT_EQ(handle->uses(), uses_before + 1);
    {
        auto held = lock_db(*handle);
        ASSERT_TRUE(held);
        // Asked by the very thread that holds the lock: waiting for it here would never end.
        EXPECT_FALSE(handle->release_memory_if_free());
        EXPECT_EQ(handle->uses(), uses_before + 1);
    }
    // Two locks taken since `uses_before` make two uses; the refused release added none.
    EXPECT_EQ(handle->uses(), uses_before + 2);
    EXPECT_TRUE(handle->release_memory_if_free());
    EXPECT_EQ(handle->uses(), uses_before + 2); // the release is no use
    auto locked = lock_db(*handle);
    ASSERT_TRUE(locked);
    // Measured before the count below, which reads pages back into the cache. The 4 MiB bound lies
    // well under the 11.4 MiB of rows, leaving room for pages that stay.
    EXPECT_GT(filled - (*locked)->cache_bytes(), 4 * 1024 * 1024);
    // Dropping cached pages must lose no rows.
    EXPECT_EQ((*locked)->query_int("SELECT count(*) FROM t"), 6000);
}

// The Poisoned text is checked with the lock that causes it, in the database handle's test.
TEST(SyncErrorTest, TextsCarryTheWrappedDisplayText) {
    // Only "protocol: " is added by SyncError; the words after it come from the protocol error's
    // own formatting.
    EXPECT_EQ(SyncError(protocol::ProtocolError::auth("bad")).text(), "protocol: 认证失败: bad");
    EXPECT_EQ(SyncError(store::StoreError::config("x")).text(), "store: config: x");
    EXPECT_EQ(SyncError::config("账户缺 imap_host").text(), "配置缺失: 账户缺 imap_host");
}

} // namespace
} // namespace orvan::sync
