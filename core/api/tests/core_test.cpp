/*
 * Checks the application core in two ways: by running database steps on an in-memory core, and by
 * building cores from chosen parts to look at the state they hold in memory. The fixture opens a
 * core in a temporary folder for each test and sends work through run_db_step, blocking on the
 * core's own runtime until the answer is there. A fresh core per test matters because a step that
 * throws leaves its connection unusable. The remaining tests cover the data key's length, the slot
 * that holds the core, cancelling of sync runs and the replaceable credential store.
 */
#include "api/core.hpp"
#include "api/open.hpp"

#include "crypto/credential_store.hpp"
#include "crypto/ephemeral_store.hpp"
#include "store/folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace orvan::api {
namespace {

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated name over the XXXXXX in place, so it needs a named,
        // modifiable string.
        auto templ = (std::filesystem::temp_directory_path() / "orvan-api-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        // The overload with an error code keeps a failed clean-up from throwing out of the
        // destructor, which would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_ephemeral_core(dir.path());
        // A fatal failure in SetUp makes the framework skip the test body, so the tests may use
        // core without checking it.
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
    }
    // Blocks until the step has finished, which is why a step may capture the test's local
    // variables by reference.
    template <class F> auto step(F work) {
        return core->runtime().block_on(run_db_step(*core, std::move(work)));
    }

    // Declared before core and therefore destroyed after it: the fixture's hold on the core ends
    // before the folder is deleted.
    TempDir dir;
    std::shared_ptr<AppCore> core;
};

TEST_F(CoreTest, InMemoryCoreHasItsKindKeyAndDefaultFolders) {
    EXPECT_EQ(core->current_keystore_kind(), "ephemeral");
    EXPECT_TRUE(core->check_db_key_length());
    auto version = step([](store::Database& db) -> store::StoreResult<std::int64_t> {
        auto row = db.query_optional("PRAGMA user_version",
                                     [](store::Statement& s) { return s.int64(0); });
        if (!row)
            return std::unexpected(store::StoreError(row.error()));
        // A missing row becomes 0 and so fails the comparison below instead of passing unnoticed.
        return row->value_or(0);
    });
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_GT(*version, 0); // migrated
}

TEST_F(CoreTest, DatabaseStepAnswersTheValueOrTheStoreErrorText) {
    auto value = step([](store::Database&) -> store::StoreResult<int> { return 42; });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);

    auto failed = step([](store::Database& db) -> store::StoreResult<void> {
        return db.exec("SELECT * FROM no_such_table");
    });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("存储层: sql: ")) << failed.error().text();
    EXPECT_NE(failed.error().text().find("no_such_table"), std::string::npos);
}

TEST_F(CoreTest, AStepThatThrowsIsAJoinErrorAndPoisonsTheConnection) {
    // The exception must come back as an ordinary error, not escape through block_on into the
    // test.
    auto thrown = step(
        [](store::Database&) -> store::StoreResult<void> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text(), "存储层: join: boom");

    // The flag proves that the second step is refused before its function is called, not that it
    // ran and failed.
    bool ran = false;
    auto next = step([&ran](store::Database&) -> store::StoreResult<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(next);
    EXPECT_FALSE(ran);
    EXPECT_EQ(next.error().text(),
              "存储层: db poisoned: poisoned lock: another task failed inside");
}

TEST(CoreState, DataKeyOfAnotherLengthIsRefused) {
    // One byte short, one byte over, and empty.
    for (std::size_t size : {31u, 33u, 0u}) {
        auto core = AppCore::create(AppCore::Parts{.db_key = SecretBytes(size)});
        auto key = core->check_db_key_length();
        ASSERT_FALSE(key) << size;
        EXPECT_EQ(format_api_error(key.error()), "密钥层: db_key 长度异常（非 32 字节）");
    }
    auto core = AppCore::create(AppCore::Parts{.db_key = SecretBytes(32)});
    EXPECT_TRUE(core->check_db_key_length());
}

TEST(CoreState, SlotIsSetOnceAndReadinessTextIsBare) {
    CoreSlot slot;
    auto missing = require_core(slot);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "应用核心尚未就绪（主密码解锁前不可用）");

    auto first = AppCore::create({});
    auto second = AppCore::create({});
    // Watches the refused core without owning it. Once offer has turned it down nothing may hold
    // it any more, so expired() shows that the slot kept no copy.
    std::weak_ptr<AppCore> second_ref = second;
    EXPECT_TRUE(slot.offer(first));
    EXPECT_FALSE(slot.offer(std::move(second)));
    EXPECT_TRUE(second_ref.expired());
    auto ready = require_core(slot);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->get(), first.get());
}

// insert hands the run a flag, and request_sync_cancel raises the flag of the account's current
// entry, answering false where no run is registered.
TEST(CoreState, CancelRegistryFollowsEachRun) {
    auto core = AppCore::create({});
    EXPECT_FALSE(core->request_sync_cancel(1));

    auto first = CancelRegistry::insert(*core, 1);
    ASSERT_TRUE(first);
    EXPECT_FALSE((*first)->load());
    EXPECT_TRUE(core->request_sync_cancel(1));
    EXPECT_TRUE((*first)->load());
    EXPECT_FALSE(core->request_sync_cancel(2));

    // A second run of the account replaces the entry; the first run ending
    // leaves the second one cancellable.
    auto second = CancelRegistry::insert(*core, 1);
    ASSERT_TRUE(second);
    // The run passes its own flag, so an entry that by now belongs to a later run stays.
    CancelRegistry::remove(*core, 1, *first);
    EXPECT_TRUE(core->request_sync_cancel(1));
    EXPECT_TRUE((*second)->load());
    CancelRegistry::remove(*core, 1, *second);
    EXPECT_FALSE(core->request_sync_cancel(1));
}

TEST(CoreState, KeystoreIsReplacedWithItsKind) {
    auto core = AppCore::create(AppCore::Parts{
        .keystore = std::make_shared<crypto::EphemeralStore>(),
        .keystore_kind = kKeystoreEphemeral,
    });
    auto before = core->keystore_in_force();
    auto replacement = std::make_shared<crypto::EphemeralStore>();
    // The kind is recorded as given, not derived from the store: an EphemeralStore is filed here
    // under the portable kind.
    core->replace_keystore(replacement, kKeystorePortable);
    EXPECT_EQ(core->keystore_in_force(), replacement);
    EXPECT_NE(core->keystore_in_force(), before);
    EXPECT_EQ(core->current_keystore_kind(), "portable-master-password");
}

TEST(CoreState, BlobKeyIsTheDigestOfKeyAndLabel) {
    Bytes key(32, 0x11);
    auto a = blob_key_from_db_key(key);
    // One changed byte must change the result, while equal bytes in another buffer must give the
    // same one.
    key[0] = 0x12;
    auto b = blob_key_from_db_key(key);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, blob_key_from_db_key(Bytes(32, 0x11)));
}

} // namespace
} // namespace orvan::api
