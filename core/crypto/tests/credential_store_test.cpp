/*
 * Runs the credential stores against real temporary folders, with a fake sealer in place of the
 * user-bound one. The EveryStore tests state the behaviour shared by the three stores and run once
 * for each entry of kStores. The others cover what is particular to one store: file names and
 * blobs for DpapiStore, and locking, rewriting and password checks for PortableStore. Each test
 * builds its own Fixture and drives the coroutines to completion through its runtime.
 */
#include "common/fs.hpp"
#include "crypto/dpapi_store.hpp"
#include "crypto/ephemeral_store.hpp"
#include "crypto/portable_store.hpp"

#include "common/async_runtime.hpp"
#include "crypto/tests/temp_dir.hpp"

#include "tests/support/result_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

using orvan::testing::error_of;

using namespace orvan;
using namespace orvan::crypto;
using orvan::crypto::testing::TempDir;

namespace {

// Small costs, because many tests derive a key and some do so several times.
constexpr KdfParams kFast{64, 1, 1};
const Bytes kDbKey(32, 0x42);

// Stands in for the user-bound sealer: reversible, and refuses anything it
// did not make, as the real one refuses another user's blobs.
class FakeProtector final : public DpapiProtector {
public:
    std::expected<Bytes, std::string> protect(ByteView data,
                                              std::string_view description) const override {
        last_description = std::string(description);
        // The prefix marks the blob as this sealer's own, and the reversal makes sealed bytes
        // differ from the plain ones: "abc" becomes "fake:cba".
        Bytes out = to_bytes("fake:");
        out.insert(out.end(), data.rbegin(), data.rend());
        return out;
    }
    std::expected<SecretBytes, std::string> unprotect(ByteView blob) const override {
        // The size test must come first, as first(5) needs at least five bytes.
        if (blob.size() < 5 || as_text(blob.first(5)) != "fake:")
            return std::unexpected(std::string(kUnprotectFailed));
        // Walks backwards and stops five bytes before the front, which undoes the reversal and
        // leaves the prefix out.
        Bytes plain(blob.rbegin(), blob.rend() - 5);
        return SecretBytes(plain);
    }
    // Mutable because protect is const. It lets a test see the description the store passed in.
    mutable std::string last_description;
};

// Tests declare their stores after the fixture, so the stores are destroyed first and the pool
// they refer to outlives them.
struct Fixture {
    AsyncRuntime rt{1, 2};
    TempDir dir;
    std::shared_ptr<FakeProtector> protector = std::make_shared<FakeProtector>();

    // Blocks the test thread until the coroutine has finished and returns its result.
    template <class T> T run(asio::awaitable<T> task) { return rt.block_on(std::move(task)); }
};

using StoreFactory = std::function<std::shared_ptr<CredentialStore>(Fixture&)>;

// One parameter of the EveryStore suite. `make` takes the fixture, so each test gets a fresh store
// in its own folder.
struct StoreKind {
    const char* name;
    StoreFactory make;
};

// Supplies the last part of the test name, so a failure shows the store and not an index.
// GoogleTest requires these names to be unique and made of plain identifier characters.
std::string store_name(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param.name;
}

class EveryStore : public ::testing::TestWithParam<StoreKind> {};

} // namespace

TEST_P(EveryStore, PutGetReplaceAndDelete) {
    Fixture fx;
    auto store = GetParam().make(fx);
    const std::string ref = "cred:01HZX3K8Q9V5W2M7N4B6C1D0EF";

    // Before anything is stored, both get and remove must report the missing name, with the same
    // text from each kind of store.
    auto missing = fx.run(store->get(ref));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "cred_ref 不存在: " + ref);
    auto missing_delete = fx.run(store->remove(ref));
    ASSERT_FALSE(missing_delete);
    EXPECT_EQ(missing_delete.error().text(), "cred_ref 不存在: " + ref);

    ASSERT_TRUE(fx.run(store->put(ref, SecretBytes::from_text("app password 1"))));
    auto got = fx.run(store->get(ref));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text(), "app password 1");

    // A second put under the same name replaces the value and is not an error.
    ASSERT_TRUE(fx.run(store->put(ref, SecretBytes::from_text("second"))));
    EXPECT_EQ(fx.run(store->get(ref))->text(), "second");

    // An empty secret is a stored value: get must succeed with zero bytes and not answer
    // not_found.
    ASSERT_TRUE(fx.run(store->put("cred:empty", SecretBytes{})));
    auto empty = fx.run(store->get("cred:empty"));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(fx.run(store->remove(ref)));
    EXPECT_TRUE(error_of(fx.run(store->get(ref))).is_not_found());
    // Removing one name must leave the other entry alone.
    EXPECT_TRUE(fx.run(store->get("cred:empty")));
}

TEST_P(EveryStore, ManyOperationsInFlightAtOnce) {
    Fixture fx;
    auto store = GetParam().make(fx);
    std::vector<std::future<CryptoResult<void>>> puts;
    // All 16 puts are started before the first is waited for, so they can overlap on the pool. A
    // store that lost an update between them would fail the reads below.
    for (int i = 0; i < 16; ++i)
        puts.push_back(fx.rt.spawn(store->put("cred:" + std::to_string(i),
                                              SecretBytes::from_text("s" + std::to_string(i)))));
    for (auto& p : puts)
        ASSERT_TRUE(p.get());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(fx.run(store->get("cred:" + std::to_string(i)))->text(), "s" + std::to_string(i));
}

namespace {

std::shared_ptr<CredentialStore> make_dpapi(Fixture& fx) {
    return DpapiStore::create(fx.dir.path(), fx.protector, fx.rt.blocking_pool());
}
// Dereferences the result without a check, so the store must be creatable for the suite to make
// sense.
std::shared_ptr<CredentialStore> make_portable(Fixture& fx) {
    return *create_portable_store(fx.dir.path(), as_bytes("pw"), kDbKey, kFast,
                                  fx.rt.blocking_pool());
}
std::shared_ptr<CredentialStore> make_ephemeral(Fixture&) {
    return std::make_shared<EphemeralStore>();
}

} // namespace

const StoreKind kStores[] = {
    {"Dpapi", make_dpapi},
    {"Portable", make_portable},
    {"Ephemeral", make_ephemeral},
};

INSTANTIATE_TEST_SUITE_P(Stores, EveryStore, ::testing::ValuesIn(kStores), store_name);

TEST(DpapiStore, NamesFilesBySha256OfTheCredRef) {
    struct Case {
        std::string ref;
        const char* name;
    };
    // The expected names have 32 hex digits, half the length of a full SHA-256 digest. Changing
    // the scheme would leave files stored under the old names unfound.
    const Case cases[] = {
        {"cred:01HZX3K8Q9V5W2M7N4B6C1D0EF", "e21158fc1da5db23fe03c340e953f4fe.dpapi"},
        {"", "e3b0c44298fc1c149afbf4c8996fb924.dpapi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DpapiStore::file_name(c.ref), c.name);
}

TEST(DpapiStore, WritesTheSealedBlobIntoANewFolder) {
    Fixture fx;
    // Neither folder level exists yet, so put has to create both.
    auto dir = fx.dir / "data/sub";
    auto store = DpapiStore::create(dir, fx.protector, fx.rt.blocking_pool());
    ASSERT_TRUE(fx.run(store->put("cred:a", SecretBytes::from_text("abc"))));
    EXPECT_EQ(fx.protector->last_description, "Orvan credential");
    auto file = dir / DpapiStore::file_name("cred:a");
    // The file holds exactly what the sealer returned, with no header around it.
    EXPECT_EQ(*read_whole_file(file), to_bytes("fake:cba"));
    // The temporary file must be gone once the put has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / (file.stem().string() + ".dpapi.tmp")));
    EXPECT_EQ(std::filesystem::directory_iterator(dir)->path(), file);
}

TEST(DpapiStore, ConcurrentPutsOfOneNameLeaveOneWholeValue) {
    // They share one temporary file name; unserialised, a short blob written
    // over a longer one leaves a damaged file.
    Fixture fx;
    auto store = DpapiStore::create(fx.dir.path(), fx.protector, fx.rt.blocking_pool());
    std::vector<std::string> values;
    std::vector<std::future<CryptoResult<void>>> puts;
    for (int round = 0; round < 10; ++round) {
        // Mixing long and short values makes an overlapping write visible, as the tail of a longer
        // blob would remain behind a shorter one.
        for (std::size_t len : {4000u, 3u, 2500u, 1u}) {
            // The 40 values are all different: letters repeat after 26 puts, but by then the
            // length has moved on two places in its cycle of four.
            values.push_back(std::string(len, static_cast<char>('a' + values.size() % 26)));
            puts.push_back(
                fx.rt.spawn(store->put("cred:same", SecretBytes::from_text(values.back()))));
        }
    }
    for (auto& p : puts)
        ASSERT_TRUE(p.get());
    auto got = fx.run(store->get("cred:same"));
    ASSERT_TRUE(got) << got.error().text();
    // Which put comes last is not fixed, so any one of the values is accepted as long as it is
    // whole.
    EXPECT_NE(std::find(values.begin(), values.end(), got->text()), values.end());
}

TEST(DpapiStore, ReportsBlobsItCannotOpenAndUnreadableFiles) {
    Fixture fx;
    auto store = DpapiStore::create(fx.dir.path(), fx.protector, fx.rt.blocking_pool());
    auto file = fx.dir / DpapiStore::file_name("cred:foreign");
    // Planted directly, without the fake sealer's prefix, so unprotect refuses it as it would
    // another user's blob.
    ASSERT_TRUE(replace_file(file, to_bytes("someone else's"), fx.dir / "x.tmp"));
    auto foreign = fx.run(store->get("cred:foreign"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(),
              "dpapi: CryptUnprotectData 失败（当前用户无法解密，换机/换用户？）");

    // A folder in place of the file cannot be read: Io with the path first.
    auto blocked = fx.dir / DpapiStore::file_name("cred:dir");
    // The name exists but is a folder, so the failure must come out as an Io error and not as a
    // missing credential.
    std::filesystem::create_directory(blocked);
    auto unreadable = fx.run(store->get("cred:dir"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().text(), "io: " + blocked.string() + ": Is a directory");
}

TEST(PortableStore, AnswersLockedWithoutAState) {
    Fixture fx;
    auto store = PortableStore::create(fx.dir.path(), std::nullopt, fx.rt.blocking_pool());
    EXPECT_FALSE(store->is_unlocked());
    const char* locked = "凭据库处于锁定状态，需要先解锁";
    EXPECT_EQ(error_of(fx.run(store->get("cred:a"))).text(), locked);
    EXPECT_EQ(error_of(fx.run(store->put("cred:a", SecretBytes::from_text("x")))).text(), locked);
    EXPECT_EQ(error_of(fx.run(store->remove("cred:a"))).text(), locked);
    // A refused put must not leave a file behind either.
    EXPECT_FALSE(std::filesystem::exists(fx.dir / "secrets.enc"));
}

TEST(PortableStore, KeepsSecretsInTheFileAcrossReopening) {
    Fixture fx;
    auto store =
        *create_portable_store(fx.dir.path(), as_bytes("pw"), kDbKey, kFast, fx.rt.blocking_pool());
    // Stored in reverse name order, so neither the second put nor the reopening may depend on the
    // order of insertion.
    ASSERT_TRUE(fx.run(store->put("cred:b", SecretBytes::from_text("bee"))));
    ASSERT_TRUE(fx.run(store->put("cred:a", SecretBytes::from_text("ay"))));

    auto file = *read_secrets_file(fx.dir / "secrets.enc");
    ASSERT_EQ(file.entries.size(), 2u);
    // The two bytes of "ay" plus the 40 that sealing adds.
    EXPECT_EQ(file.entries.at("cred:a").size(), 2u + 40u);

    // This store starts from the file alone, so a correct answer shows that the secret was written
    // and that the password yields the same key again.
    auto reopened = open_portable_store(fx.dir.path(), as_bytes("pw"), fx.rt.blocking_pool());
    ASSERT_TRUE(reopened) << reopened.error().text();
    EXPECT_EQ(fx.run((*reopened)->get("cred:b"))->text(), "bee");
}

TEST(PortableStore, DeletingAnUnknownNameStillRewritesTheFile) {
    Fixture fx;
    auto store =
        *create_portable_store(fx.dir.path(), as_bytes("pw"), kDbKey, kFast, fx.rt.blocking_pool());
    ASSERT_TRUE(fx.run(store->put("cred:a", SecretBytes::from_text("ay"))));
    // With the file gone, its reappearance below proves that remove wrote it.
    std::filesystem::remove(fx.dir / "secrets.enc");
    auto r = fx.run(store->remove("cred:unknown"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    auto file = read_secrets_file(fx.dir / "secrets.enc");
    ASSERT_TRUE(file);
    // The new file comes from the map in memory, which still holds "cred:a".
    EXPECT_EQ(file->entries.size(), 1u);
}

TEST(PortableStore, AFailedRewriteKeepsTheValueInMemoryUntilTheNextOne) {
    Fixture fx;
    auto store =
        *create_portable_store(fx.dir.path(), as_bytes("pw"), kDbKey, kFast, fx.rt.blocking_pool());
    // A folder under the temporary file's name makes the rewrite fail. It is put there after the
    // store is created, as creation writes through the same name.
    std::filesystem::create_directory(fx.dir / "secrets.enc.tmp");
    auto failed = fx.run(store->put("cred:a", SecretBytes::from_text("ay")));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_io());
    // The map was updated before the write failed, so get serves the new value while the file
    // still has no entries.
    EXPECT_EQ(fx.run(store->get("cred:a"))->text(), "ay");
    EXPECT_TRUE(read_secrets_file(fx.dir / "secrets.enc")->entries.empty());

    std::filesystem::remove(fx.dir / "secrets.enc.tmp");
    ASSERT_TRUE(fx.run(store->put("cred:b", SecretBytes::from_text("bee"))));
    // Storing "cred:b" writes the whole map, and so saves "cred:a" along with it.
    EXPECT_EQ(read_secrets_file(fx.dir / "secrets.enc")->entries.size(), 2u);
}

TEST(PortableCustody, CreatesInAMissingFolderAndReplacesAnOldFileWhole) {
    Fixture fx;
    auto dir = fx.dir / "new/data";
    auto first = create_portable_store(dir, as_bytes("one"), kDbKey, kFast, fx.rt.blocking_pool());
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(fx.run((*first)->put("cred:a", SecretBytes::from_text("ay"))));

    // Same folder, other password: the old entries go with the old file, since they were sealed
    // under a key the new password does not give.
    auto second = create_portable_store(dir, as_bytes("two"), kDbKey, kFast, fx.rt.blocking_pool());
    ASSERT_TRUE(second);
    auto file = read_secrets_file(dir / "secrets.enc");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->entries.empty());
    EXPECT_EQ(file->kdf, kFast);
    // The old password still derives a key, but that key fails to open the newly wrapped data key,
    // hence an aead error.
    EXPECT_TRUE(
        error_of(open_portable_store(dir, as_bytes("one"), fx.rt.blocking_pool())).is_aead());
}

TEST(PortableCustody, OpensOnlyWithTheRightPasswordAndAPortableFile) {
    Fixture fx;
    auto made = create_portable_store(fx.dir.path(), as_bytes("right"), kDbKey, kFast,
                                      fx.rt.blocking_pool());
    ASSERT_TRUE(made);

    auto opened = open_portable_store(fx.dir.path(), as_bytes("right"), fx.rt.blocking_pool());
    ASSERT_TRUE(opened) << opened.error().text();
    // Opening derives the key again from the password and the stored salt and costs, so it must
    // equal the one made at creation.
    EXPECT_TRUE(*(*opened)->kek() == *(*made)->kek());
    EXPECT_TRUE((*opened)->is_unlocked());

    // No separate password check exists. A wrong password shows as a failed AEAD check on the
    // wrapped data key.
    auto wrong = open_portable_store(fx.dir.path(), as_bytes("wrong"), fx.rt.blocking_pool());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "aead: 密文校验失败或已篡改");

    // A folder without the file gives not_found, with the file's name in the place of a credential
    // name.
    TempDir empty;
    auto missing = open_portable_store(empty.path(), as_bytes("right"), fx.rt.blocking_pool());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "cred_ref 不存在: secrets.enc");

    TempDir dpapi_dir;
    auto dpapi_file = *new_dpapi_secrets(to_bytes("blob"), KdfParams::creators());
    // The key is derived before the wrap kind is looked at, so cheap costs keep the test quick and
    // let it reach that check.
    dpapi_file.kdf = kFast;
    ASSERT_TRUE(write_secrets_file(dpapi_file, dpapi_dir / "secrets.enc"));
    auto dpapi = open_portable_store(dpapi_dir.path(), as_bytes("right"), fx.rt.blocking_pool());
    ASSERT_FALSE(dpapi);
    EXPECT_EQ(dpapi.error().text(), "format: wrap_kind 非 Kek");
}

TEST(PortableCustody, RefusesAFileAskingForTooMuchMemory) {
    Fixture fx;
    ASSERT_TRUE(
        create_portable_store(fx.dir.path(), as_bytes("pw"), kDbKey, kFast, fx.rt.blocking_pool()));
    // The file is valid apart from the cost: it is read, changed and written back through the
    // normal functions.
    auto file = *read_secrets_file(fx.dir / "secrets.enc");
    file.kdf.m_cost = 0xFFFFFFFF; // 4 TiB
    ASSERT_TRUE(write_secrets_file(file, fx.dir / "secrets.enc"));
    auto r = open_portable_store(fx.dir.path(), as_bytes("pw"), fx.rt.blocking_pool());
    ASSERT_FALSE(r);
    // The parser accepts the value, and the refusal comes from the key derivation, which names the
    // parameter at fault.
    EXPECT_TRUE(r.error().is_kdf());
    EXPECT_NE(r.error().text().find("m_cost"), std::string::npos);
}
