#include "store/open.hpp"
#include "sync/cancel_registry.hpp"
#include "sync/db_handle.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_event.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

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
    SyncEvent with{7, SyncEventKind::MessageFetched, "&UXZO1mWHTvZZOQ-", "新邮件落库 #3", 3};
    EXPECT_EQ(
        sync_event_payload_json(to_payload(with)),
        R"({"accountId":7,"kind":"MessageFetched","folder":"&UXZO1mWHTvZZOQ-","detail":"新邮件落库 #3"})");
    EXPECT_EQ(sync_report_json(SyncReport{3, 2, 1}),
              R"({"pulledNew":3,"flagsUpdated":2,"orphaned":1})");
}

TEST(SyncEventTest, SendAfterTheReceiverIsGoneIsDropped) {
    auto channel = std::make_shared<SyncEventChannel>();
    EXPECT_TRUE(channel->send(SyncEvent{1, SyncEventKind::Started, {}, "a", {}}));
    channel->close();
    EXPECT_FALSE(channel->send(SyncEvent{1, SyncEventKind::Completed, {}, "b", {}}));
    EXPECT_EQ(channel->try_receive()->detail, "a");
    EXPECT_FALSE(channel->try_receive());
}

TEST(CancelRegistryTest, RequestSetsOnlyTheRegisteredRun) {
    CancelRegistry registry;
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
    new_flag->store(false);
    EXPECT_TRUE(registry.request_cancel(1));
    EXPECT_TRUE(is_cancelled(new_flag));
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
    EXPECT_TRUE(lock_db(*handle)); // released normally: usable again
    try {
        auto locked = lock_db(*handle);
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    auto refused = lock_db(*handle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SyncError::Kind::Poisoned);
    EXPECT_EQ(refused.error().text(), "db poisoned: poisoned lock: another task failed inside");
}

TEST(SyncErrorTest, TextsCarryTheWrappedDisplayText) {
    EXPECT_EQ(SyncError(protocol::ProtocolError::auth("bad")).text(), "protocol: 认证失败: bad");
    EXPECT_EQ(SyncError(store::StoreError::config("x")).text(), "store: config: x");
    EXPECT_EQ(SyncError::config("账户缺 imap_host").text(), "配置缺失: 账户缺 imap_host");
}

} // namespace
} // namespace orvan::sync
