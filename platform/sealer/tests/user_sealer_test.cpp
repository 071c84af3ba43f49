#include "platform/sealer/user_sealer.hpp"

#include "common/async_runtime.hpp"
#include "common/fs.hpp"
#include "common/hex.hpp"
#include "crypto/dpapi_store.hpp"
#include "crypto/tests/temp_dir.hpp"
#include "platform/random/random.hpp"
#include "platform/sealer/secret_service.hpp"

#include "tests/support/result_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

using orvan::testing::error_of;

using namespace orvan;
using namespace orvan::platform;
using orvan::crypto::testing::TempDir;

namespace {

const std::string kUnprotectFailed = "CryptUnprotectData 失败（当前用户无法解密，换机/换用户？）";

UserSealerOptions file_only(const std::filesystem::path& key_file) {
    UserSealerOptions o;
    o.key_file = key_file;
    o.try_secret_service = false;
    return o;
}

std::shared_ptr<UserSealer> sealer_at(const std::filesystem::path& key_file) {
    auto s = UserSealer::create(file_only(key_file));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Sets environment variables for one scope and puts the old values back.
class EnvOverride {
public:
    void set(const char* name, const char* value) {
        saved_.push_back({name, std::getenv(name) ? std::optional<std::string>(std::getenv(name))
                                                  : std::nullopt});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

TEST(UserSealer, FileBackendMakesAPrivateKeyOnceAndReusesIt) {
    TempDir home;
    auto key_file = home / "config/orvan/user.key";
    auto first = sealer_at(key_file);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->backend(), UserKeyBackend::File);
    auto key = read_whole_file(key_file);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(home / "config/orvan"), 0700u);

    auto blob = first->protect(as_bytes("data key"), crypto::kDbKeyDescription);
    ASSERT_TRUE(blob);
    auto second = sealer_at(key_file);
    ASSERT_TRUE(second);
    EXPECT_EQ(*read_whole_file(key_file), *key);
    auto opened = second->unprotect(*blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text(), "data key");
}

TEST(UserSealer, RoundTripsAnyDataAndDescription) {
    TempDir home;
    auto sealer = sealer_at(home / "user.key");
    ASSERT_TRUE(sealer);
    Bytes binary(1000);
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<std::uint8_t>(i * 31);
    struct Case {
        Bytes data;
        std::string description;
    };
    const Case cases[] = {
        {{}, "Orvan credential"},   {to_bytes("hunter2"), "Orvan credential"},
        {binary, "Orvan db_key"},   {to_bytes("x"), ""},
        {to_bytes("密码"), "描述"},
    };
    for (const auto& c : cases) {
        auto blob = sealer->protect(c.data, c.description);
        ASSERT_TRUE(blob);
        auto back = sealer->unprotect(*blob);
        ASSERT_TRUE(back) << c.description;
        EXPECT_TRUE(std::ranges::equal(back->view(), c.data));
    }
}

TEST(UserSealer, RefusesBlobsOfAnotherUserAndDamagedBlobs) {
    TempDir mine, theirs;
    auto me = sealer_at(mine / "user.key");
    auto other = sealer_at(theirs / "user.key");
    ASSERT_TRUE(me && other);
    auto blob = other->protect(as_bytes("their secret"), crypto::kCredentialDescription);
    ASSERT_TRUE(blob);
    auto foreign = me->unprotect(*blob);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), kUnprotectFailed);

    auto own = *me->protect(as_bytes("mine"), crypto::kCredentialDescription);
    // Any changed byte, header and stored description included, and any cut.
    for (std::size_t i = 0; i < own.size(); ++i) {
        Bytes damaged = own;
        damaged[i] ^= 0x01;
        auto r = me->unprotect(damaged);
        ASSERT_FALSE(r) << "byte " << i;
        ASSERT_EQ(r.error(), kUnprotectFailed);
        auto cut = me->unprotect(ByteView(own).first(i));
        ASSERT_FALSE(cut) << "cut " << i;
        ASSERT_EQ(cut.error(), kUnprotectFailed);
    }
    Bytes huge_description = own;
    huge_description[5] = huge_description[6] = huge_description[7] = huge_description[8] = 0xFF;
    EXPECT_EQ(error_of(me->unprotect(huge_description)), kUnprotectFailed);
}

TEST(UserSealer, ADamagedKeyFileIsAnErrorNotANewKey) {
    TempDir home;
    auto key_file = home / "user.key";
    ASSERT_TRUE(replace_file(key_file, Bytes(31, 1), home / "k.tmp"));
    auto r = UserSealer::create(file_only(key_file));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(key_file.string()), std::string::npos);
    EXPECT_EQ(read_whole_file(key_file)->size(), 31u);
}

// Sealers made at the same moment in one process (two stores opening at
// start-up) must all end up with the one key in the file: a blob one of them
// seals has to open with every other and after a restart.
TEST(UserSealer, SealersMadeAtOnceShareTheKeyInTheFile) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        TempDir home;
        auto key_file = home / "orvan/user.key";
        std::vector<std::expected<std::shared_ptr<UserSealer>, std::string>> made(
            kThreads, std::unexpected(std::string("not run")));
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                made[t] = UserSealer::create(file_only(key_file));
            });
        for (auto& t : threads)
            t.join();
        auto restarted = sealer_at(key_file);
        ASSERT_TRUE(restarted);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(made[t]) << "round " << round << ": " << made[t].error();
            auto blob = (*made[t])->protect(as_bytes("shared"), crypto::kDbKeyDescription);
            ASSERT_TRUE(blob);
            auto opened = restarted->unprotect(*blob);
            ASSERT_TRUE(opened) << "round " << round << ", sealer " << t;
        }
        for (const auto& entry : std::filesystem::directory_iterator(home / "orvan"))
            EXPECT_EQ(entry.path().filename(), "user.key");
    }
}

// The marker a start with a Secret Service leaves: a later start that cannot
// reach the service must not make a key of its own.
TEST(UserSealer, KeyRecordedInTheSecretServiceIsNotReplacedByAFileKey) {
    TempDir home;
    auto key_file = home / "orvan/user.key";
    auto marker = secret_service_marker_file(key_file);
    EXPECT_EQ(marker, home / "orvan/user.key.in-secret-service");
    EXPECT_EQ(secret_service_marker_file({}), "");
    std::filesystem::create_directories(marker.parent_path());
    ASSERT_TRUE(replace_file(marker, as_bytes("x"), home / "m.tmp"));

    auto r = UserSealer::create(file_only(key_file));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("用户密钥保存在 Secret Service 中"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(marker.string()), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST(UserSealer, KeyFileLivesUnderTheUserConfigFolder) {
    EnvOverride env;
    env.set("XDG_CONFIG_HOME", "/cfg");
    env.set("HOME", "/home/someone");
    EXPECT_EQ(default_user_key_file(), "/cfg/orvan/user.key");
    for (const char* ignored : {"", "cfg", "./cfg"}) {
        env.set("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(default_user_key_file(), "/home/someone/.config/orvan/user.key") << ignored;
    }
    env.set("HOME", nullptr);
    EXPECT_EQ(default_user_key_file(), "");
}

TEST(UserSealer, WithoutASessionBusTheKeyFileIsUsed) {
    TempDir home;
    EnvOverride env;
    env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    env.set("XDG_RUNTIME_DIR", nullptr);
    env.set("XDG_CONFIG_HOME", home.path().c_str());
    auto sealer = UserSealer::create();
    ASSERT_TRUE(sealer) << sealer.error();
    EXPECT_EQ((*sealer)->backend(), UserKeyBackend::File);
    EXPECT_TRUE(std::filesystem::exists(home / "orvan/user.key"));
}

TEST(UserSealer, CredentialFileFromAnotherUsersFolderIsRefused) {
    AsyncRuntime rt(1, 1);
    TempDir mine, theirs;
    auto their_store = crypto::DpapiStore::create(theirs / "data", sealer_at(theirs / "user.key"),
                                                  rt.blocking_pool());
    ASSERT_TRUE(rt.block_on(their_store->put("cred:x", SecretBytes::from_text("their password"))));

    auto name = crypto::DpapiStore::file_name("cred:x");
    std::filesystem::create_directories(mine / "data");
    std::filesystem::copy_file(theirs / "data" / name, mine / "data" / name);
    auto my_store =
        crypto::DpapiStore::create(mine / "data", sealer_at(mine / "user.key"), rt.blocking_pool());
    auto r = rt.block_on(my_store->get("cred:x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "dpapi: " + kUnprotectFailed);
    EXPECT_EQ(rt.block_on(their_store->get("cred:x"))->text(), "their password");
}

// Runs against a real Secret Service when one answers (tests/with_keyring.sh
// starts a private one and sets ORVAN_REQUIRE_SECRET_SERVICE); skipped
// otherwise. Its item name is random so the user's own key is never touched.
TEST(UserSealerSecretService, KeepsTheKeyInTheServiceAndNotInAFile) {
    bool required = std::getenv("ORVAN_REQUIRE_SECRET_SERVICE") != nullptr;
    if (!secret_service::session_bus_configured()) {
        ASSERT_FALSE(required) << "no session bus";
        GTEST_SKIP() << "no session bus";
    }
    TempDir home;
    Bytes id(8);
    ASSERT_TRUE(random_bytes(id));
    UserSealerOptions o;
    o.key_file = home / "user.key";
    o.secret_service_item = "test-" + hex_encode(id);
    o.secret_service_timeout = std::chrono::seconds(5);

    auto first = UserSealer::create(o);
    ASSERT_TRUE(first) << first.error();
    if ((*first)->backend() != UserKeyBackend::SecretService) {
        ASSERT_FALSE(required) << "the Secret Service did not answer";
        GTEST_SKIP() << "no Secret Service answered";
    }
    EXPECT_FALSE(std::filesystem::exists(o.key_file));
    auto blob = (*first)->protect(as_bytes("through libsecret"), crypto::kDbKeyDescription);
    ASSERT_TRUE(blob);

    auto second = UserSealer::create(o);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)->backend(), UserKeyBackend::SecretService);
    EXPECT_EQ((*second)->unprotect(*blob)->text(), "through libsecret");

    EXPECT_TRUE(secret_service::clear_key(o.secret_service_item, o.secret_service_timeout));
    // With the item gone a new key would open nothing sealed so far: no
    // key is made, in the service or in a file.
    auto third = UserSealer::create(o);
    ASSERT_FALSE(third);
    EXPECT_NE(third.error().find("但其中找不到该密钥"), std::string::npos) << third.error();
    EXPECT_FALSE(std::filesystem::exists(o.key_file));
    EXPECT_EQ(secret_service::lookup_key(o.secret_service_item, o.secret_service_timeout).status,
              secret_service::Lookup::Missing);
}

namespace {

// A Secret Service test's options: a key file under `home` and an item of
// its own; nullopt (the test then skips) when no service answers outside
// the keyring run.
std::optional<UserSealerOptions> service_options(const TempDir& home) {
    bool required = std::getenv("ORVAN_REQUIRE_SECRET_SERVICE") != nullptr;
    Bytes id(8);
    if (!random_bytes(id))
        return std::nullopt;
    UserSealerOptions o;
    o.key_file = home / "orvan/user.key";
    o.secret_service_item = "test-" + hex_encode(id);
    o.secret_service_timeout = std::chrono::seconds(5);
    auto probe = secret_service::lookup_key(o.secret_service_item, o.secret_service_timeout);
    if (probe.status != secret_service::Lookup::Missing) {
        EXPECT_FALSE(required) << "the Secret Service did not answer";
        return std::nullopt;
    }
    return o;
}

// Hides the session bus from this process, as on a start where the
// service is not reachable.
void hide_session_bus(EnvOverride& env) {
    env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    env.set("XDG_RUNTIME_DIR", nullptr);
}

} // namespace

// A key made in the service stays the only key: a start on which the
// service does not answer fails instead of making a file key, and the next
// start with the service opens what was sealed before.
TEST(UserSealerSecretService, AServiceThatDoesNotAnswerIsAnErrorNotANewKey) {
    TempDir home;
    auto o = service_options(home);
    if (!o)
        GTEST_SKIP() << "no Secret Service answered";
    auto first = UserSealer::create(*o);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)->backend(), UserKeyBackend::SecretService);
    auto marker = secret_service_marker_file(o->key_file);
    EXPECT_EQ(mode_of(marker), 0600u);
    auto blob = *(*first)->protect(as_bytes("db key"), crypto::kDbKeyDescription);

    {
        EnvOverride env;
        hide_session_bus(env);
        auto without = UserSealer::create(*o);
        ASSERT_FALSE(without);
        EXPECT_NE(without.error().find("未应答"), std::string::npos) << without.error();
        EXPECT_FALSE(std::filesystem::exists(o->key_file));
    }
    {
        // A service asked for a key it cannot give in time is the same.
        auto slow = *o;
        slow.secret_service_timeout = std::chrono::milliseconds(0);
        auto r = UserSealer::create(slow);
        if (!r) {
            EXPECT_NE(r.error().find("未应答"), std::string::npos) << r.error();
        }
        EXPECT_FALSE(std::filesystem::exists(o->key_file));
    }
    auto again = UserSealer::create(*o);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->unprotect(blob)->text(), "db key");
    for (const auto& entry : std::filesystem::directory_iterator(marker.parent_path()))
        EXPECT_EQ(entry.path(), marker);
    secret_service::clear_key(o->secret_service_item, o->secret_service_timeout);
}

// A key stored in the service before the marker existed gets one on the
// next start that finds it, and is guarded from then on.
TEST(UserSealerSecretService, AKeyFoundInTheServiceIsRecorded) {
    TempDir home;
    auto o = service_options(home);
    if (!o)
        GTEST_SKIP() << "no Secret Service answered";
    Bytes key(32, 7);
    ASSERT_TRUE(secret_service::store_key(o->secret_service_item, key, o->secret_service_timeout));
    auto marker = secret_service_marker_file(o->key_file);
    EXPECT_FALSE(std::filesystem::exists(marker));
    auto found = UserSealer::create(*o);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)->backend(), UserKeyBackend::SecretService);
    EXPECT_TRUE(std::filesystem::exists(marker));

    {
        EnvOverride env;
        hide_session_bus(env);
        EXPECT_FALSE(UserSealer::create(*o));
        EXPECT_FALSE(std::filesystem::exists(o->key_file));
    }
    secret_service::clear_key(o->secret_service_item, o->secret_service_timeout);
}

// A first start that reaches no service makes the file key as before, and
// that key stays in use when the service answers later.
TEST(UserSealerSecretService, AFileKeyMadeWithoutTheServiceStaysInUse) {
    TempDir home;
    auto o = service_options(home);
    if (!o)
        GTEST_SKIP() << "no Secret Service answered";
    Bytes blob;
    {
        EnvOverride env;
        hide_session_bus(env);
        auto first = UserSealer::create(*o);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ((*first)->backend(), UserKeyBackend::File);
        blob = *(*first)->protect(as_bytes("file key"), crypto::kDbKeyDescription);
    }
    EXPECT_TRUE(std::filesystem::exists(o->key_file));
    auto later = UserSealer::create(*o);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ((*later)->backend(), UserKeyBackend::File);
    EXPECT_EQ((*later)->unprotect(blob)->text(), "file key");
    EXPECT_FALSE(std::filesystem::exists(secret_service_marker_file(o->key_file)));
    EXPECT_EQ(secret_service::lookup_key(o->secret_service_item, o->secret_service_timeout).status,
              secret_service::Lookup::Missing);
}
