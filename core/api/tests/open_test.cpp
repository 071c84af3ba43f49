// Opening the core from real data folders in each mode, the one-off body
// repairs, and the proxy setting as it is loaded, saved and put in force.

#include "api/core.hpp"
#include "api/open.hpp"
#include "api/proxy.hpp"
#include "common/hex.hpp"
#include "common/try.hpp"
#include "crypto/credential_store.hpp"
#include "crypto/secrets_file.hpp"
#include "platform/sealer/user_sealer.hpp"
#include "store/meta.hpp"
#include "store/open.hpp"
#include "store/schema.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;

// Argon2id 64 MiB, 3 passes, 1 lane: written out here rather than taken from
// the code, so that a change to what a first start writes fails this test.
constexpr crypto::KdfParams kFirstStartKdf{65536, 3, 1};

// A directory that lasts as long as the object. Besides holding the data folder, a second one
// serves as another user's home, since the place of the key file decides who can unseal.
class TempDir {
public:
    TempDir() {
        auto templ = (fs::temp_directory_path() / "orvan-open-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads in binary mode, so comparing a file before and after is exact to the byte. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the earlier content as a whole. The stream is closed on return, so a core opened next
// reads the full text.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The directory stands for the user: the same one gives a sealer that can open earlier secrets,
// another one gives a sealer that cannot. The secret service is turned off so that the result does
// not depend on the desktop session. If creation fails, the test is marked failed and null is
// returned.
std::shared_ptr<const crypto::DpapiProtector> sealer_with_key_in(const fs::path& dir) {
    platform::UserSealerOptions options;
    options.key_file = dir / "user.key";
    options.try_secret_service = false;
    auto sealer = platform::UserSealer::create(options);
    EXPECT_TRUE(sealer) << (sealer ? "" : sealer.error());
    return sealer ? std::shared_ptr<const crypto::DpapiProtector>(*sealer) : nullptr;
}

// The data folder is a child of home that no test creates itself, so the first opening has to make
// it. In the default mode the user key lies in home, beside the data and not in it.
class OpenCore : public ::testing::Test {
protected:
    fs::path data() const { return home.path() / "data"; }
    fs::path db_path() const { return data() / "orvan.db"; }

    // The missing password is what selects the default mode; the sealer then protects the secrets
    // file. open_portable does the reverse, with a password and no sealer.
    ApiResult<std::shared_ptr<AppCore>> open_default(const fs::path& key_dir) {
        return open_core(db_path(), data(), std::nullopt, sealer_with_key_in(key_dir));
    }
    ApiResult<std::shared_ptr<AppCore>> open_portable(std::string_view password) {
        return open_core(db_path(), data(), password, nullptr);
    }
    // Runs work as a database step and waits for it. Because of that wait, work may capture locals
    // of the test by reference.
    template <class F> auto step(AppCore& core, F work) {
        return core.runtime().block_on(run_db_step(core, std::move(work)));
    }
    // A failed read marks the test as failed, while a key that is not there quietly gives nullopt.
    std::optional<std::string> meta(AppCore& core, const char* key) {
        auto value = step(core, [key](store::Database& db) { return store::get_meta(db, key); });
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }

    TempDir home;
};

TEST_F(OpenCore, DefaultModeCreatesSealedSecretsAndReopens) {
    auto core = open_default(home.path());
    ASSERT_TRUE(core) << core.error().text();
    // The kind keeps this name even though the sealer is a UserSealer with a key file.
    EXPECT_EQ((*core)->current_keystore_kind(), "windows-dpapi");
    auto secrets = crypto::read_secrets_file(data() / "secrets.enc");
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->wrap_kind, crypto::WrapKind::Dpapi);
    EXPECT_EQ(secrets->kdf, kFirstStartKdf);
    // The first opening already sets the marks of both one-off repairs. An older mark is what
    // makes a later opening do the work, as the test of raw MIME bodies shows.
    EXPECT_EQ(meta(**core, "legacy_body_reparse"), "v3");
    EXPECT_EQ(meta(**core, "css_residue"), "v1");
    EXPECT_EQ((*core)->current_proxy(), protocol::ProxyConfig{});
    EXPECT_FALSE((*core)->current_proxy_fault());
    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type; only the owner may enter the
    // folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto put = (*core)->runtime().block_on(
        (*core)->current_credential_store()->put("cred:x", SecretBytes::from_text("pw")));
    ASSERT_TRUE(put);
    // Lets go of the first core, so the password read below has to come from disk and not from its
    // memory.
    core->reset();

    auto again = open_default(home.path());
    ASSERT_TRUE(again) << again.error().text();
    auto got = (*again)->runtime().block_on((*again)->current_credential_store()->get("cred:x"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(), "pw");
}

TEST_F(OpenCore, AnotherUsersFolderIsRefusedWithTheSealerText) {
    // The opened core is not kept, so it is gone again before the other user's attempt.
    ASSERT_TRUE(open_default(home.path()));
    TempDir other_user;
    auto refused = open_default(other_user.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "密钥层: dpapi: CryptUnprotectData 失败（当前用户无法解密，换机/换用户？）");
}

TEST_F(OpenCore, PortableModeCreatesReopensAndRefusesAWrongPassword) {
    {
        // The core lives only in this block, so the folder is closed when the file is read and the
        // wrong password tried.
        auto core = open_portable("correct horse 密码");
        ASSERT_TRUE(core) << core.error().text();
        EXPECT_EQ((*core)->current_keystore_kind(), "portable-master-password");
    }
    auto secrets = crypto::read_secrets_file(data() / "secrets.enc");
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->wrap_kind, crypto::WrapKind::Kek);
    EXPECT_EQ(secrets->kdf, kFirstStartKdf);
    // Kept to show that a refused opening does not rewrite the secrets.
    const auto before = read_file(data() / "secrets.enc");

    auto wrong = open_portable("wrong");
    ASSERT_FALSE(wrong);
    // A wrong password is noticed only when the authenticated decryption fails, hence a text about
    // the ciphertext and not about the password.
    EXPECT_EQ(wrong.error().text(), "密钥层: aead: 密文校验失败或已篡改");
    EXPECT_EQ(read_file(data() / "secrets.enc"), before);

    EXPECT_TRUE(open_portable("correct horse 密码"));

    // The default mode over a portable file: unsealing fails like a blob of
    // another user.
    auto sealed = open_default(home.path());
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(),
              "密钥层: dpapi: CryptUnprotectData 失败（当前用户无法解密，换机/换用户？）");
}

// With the file gone, opening makes a new data key and writes a new file, but the database still
// needs the old key. So the error comes from the store, and the new file exists although the
// opening failed.
TEST_F(OpenCore, LostSecretsFileGivesANewKeyThatTheDatabaseRefuses) {
    ASSERT_TRUE(open_default(home.path()));
    fs::remove(data() / "secrets.enc");
    auto refused = open_default(home.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::Store);
    EXPECT_TRUE(fs::exists(data() / "secrets.enc"));
}

// A store an older version of the program left: the data key stays, the
// database is brought to the current schema at the opening.
TEST_F(OpenCore, DatabaseOfEachOlderSchemaVersionIsMigrated) {
    std::string key_hex;
    {
        auto core = open_default(home.path());
        ASSERT_TRUE(core) << core.error().text();
        // The data key is kept as hex, the form in which it is applied to the hand-made databases
        // below. The secrets file stays the same through all passes, so the core arrives at this
        // same key.
        auto key = (*core)->check_db_key_length();
        ASSERT_TRUE(key);
        key_hex = hex_encode(ByteView(key->data(), key->size()));
    }
    // Runs from 1 up to one below the current version, with a new database in each pass.
    for (std::int64_t from = 1; from < store::kSchemaVersion; ++from) {
        SCOPED_TRACE(from);
        // The two suffixes are SQLite's write-ahead log and its shared memory file. Left over from
        // the pass before, they would meet a database they do not belong to.
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(db_path().string() + suffix);
        {
            auto db = store::Database::open(db_path().string());
            ASSERT_TRUE(db);
            // The key goes in right after opening, since the migrations that follow already read
            // and write the database.
            ASSERT_TRUE(store::apply_database_key(**db, key_hex));
            // Takes only the leading migrations: when from is 3, the first three run and the rest
            // is left to the core.
            ASSERT_TRUE(store::run_migrations(**db, store::migrations().first(std::size_t(from))));
            // Gives the remaining migrations a row to carry over and not just empty tables.
            ASSERT_TRUE((*db)->execute("INSERT INTO account(uuid, provider, auth_type, email, "
                                       "cred_ref) VALUES ('u', 'imap', 'password', 'e', 'c')"));
        }
        auto core = open_default(home.path());
        ASSERT_TRUE(core) << core.error().text();
        // The return type is written out because TRY leaves the lambda early with the error, so
        // both ways out need one type.
        auto version = step(**core, [](store::Database& db) -> store::StoreResult<std::int64_t> {
            return TRY(db.query_int("PRAGMA user_version"));
        });
        ASSERT_TRUE(version);
        EXPECT_EQ(*version, store::kSchemaVersion);
        EXPECT_EQ(meta(**core, "legacy_body_reparse"), "v3");
    }
}

constexpr std::string_view kMimeHead = "Content-Type: text/plain\r\n\r\n";

// The length counts the whole body, head included. The head takes 28 bytes, so 64 gives 36 letters
// after it and 63 gives 35. A length below 28 would make the unsigned subtraction wrap around.
std::string raw_body_of_length(std::size_t length) {
    std::string body(kMimeHead);
    body.append(length - body.size(), 'a');
    return body;
}

TEST_F(OpenCore, RawMimeBodiesAreRepairedOnceFromSixtyFourCharacters) {
    // One body just under the limit and one exactly on it: only the second may change.
    const std::string short_body = raw_body_of_length(63), long_body = raw_body_of_length(64);
    {
        auto core = open_default(home.path());
        ASSERT_TRUE(core) << core.error().text();
        auto seeded = step(**core, [&](store::Database& db) -> store::StoreResult<void> {
            // The foreign ids are written as 1, which holds because the database is new and each
            // table gets its first row here.
            TRY(db.exec("INSERT INTO account(uuid, provider, auth_type, email, cred_ref, "
                        "is_enabled, extra) VALUES ('U', 'imap', 'password', 'a@b', 'cred:U', 1, "
                        "'{}');"
                        "INSERT INTO folder(account_id, remote_name, display_name) "
                        "VALUES (1, 'INBOX', 'INBOX');"
                        "INSERT INTO thread(account_id) VALUES (1);"));
            // The body size doubles as the uid, so the query by uid returns the 63 character body
            // first.
            for (const auto* body : {&short_body, &long_body})
                TRY(db.execute(
                    "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, "
                    "thread_id, body_text, fetch_state, created_at, updated_at) VALUES (?1, 1, 1, "
                    "?2, 1, 1, ?3, 'full', 0, 0)",
                    "M" + std::to_string(body->size()), static_cast<std::int64_t>(body->size()),
                    *body));
            // The opening above has set v3 already; putting v2 back makes the next opening run the
            // repair.
            TRY(store::set_meta(db, "legacy_body_reparse", "v2"));
            return {};
        });
        ASSERT_TRUE(seeded) << seeded.error().text();
    }
    auto core = open_default(home.path());
    ASSERT_TRUE(core) << core.error().text();
    EXPECT_EQ(meta(**core, "legacy_body_reparse"), "v3");
    auto bodies =
        step(**core, [](store::Database& db) -> store::StoreResult<std::vector<std::string>> {
            return TRY(db.query_list("SELECT body_text FROM message ORDER BY uid",
                                     [](store::Statement& s) { return s.text(0); }));
        });
    ASSERT_TRUE(bodies);
    ASSERT_EQ(bodies->size(), 2u);
    EXPECT_EQ((*bodies)[0], short_body);
    EXPECT_NE((*bodies)[1], long_body);
    EXPECT_EQ((*bodies)[1].find("Content-Type"), std::string::npos);
}

// --- the proxy setting ------------------------------------------------------

TEST(ProxyFile, OnlyAWellFormedFileIsUsable) {
    // Accepted are spaces around the host and a missing custom entry in system mode. Refused are
    // ports that are negative, above 65535 or written as 80.0, names in the wrong case, text after
    // the object, repeated keys, a missing mode and an empty file.
    const std::pair<const char*, bool> cases[] = {
        {R"({"mode":"none","custom":null})", true},
        {R"({"mode":"custom","custom":{"kind":"http","host":" h ","port":8080}})", true},
        {R"({"mode":"system"})", true},
        {R"({"mode":"custom","custom":{"kind":"http","host":"h","port":70000}})", false},
        {R"({"mode":"custom","custom":{"kind":"http","host":"h","port":-1}})", false},
        {R"({"mode":"custom","custom":{"kind":"http","host":"h","port":80.0}})", false},
        {R"({"mode":"Custom","custom":null})", false},
        {R"({"mode":"none","custom":null} x)", false},
        {R"({"mode":"none","mode":"none"})", false},
        {R"({"mode":"custom","custom":{"kind":"http","kind":"http","host":"h","port":1}})", false},
        {R"({"mode":"custom","custom":{"kind":"HTTP","host":"h","port":1}})", false},
        {R"({"custom":null})", false},
        {"", false},
    };
    for (const auto& [text, usable] : cases)
        EXPECT_EQ(parse_proxy_file(text).has_value(), usable) << text;
}

TEST(ProxyFile, LayoutHasNoPassword) {
    protocol::ProxyConfig config{
        protocol::ProxyMode::Custom,
        protocol::CustomProxy{protocol::ProxyKind::Http, "h", 8080, "u", "secret"}};
    // The password in the config comes out as null while its key stays. The match is exact, so key
    // order and the indentation of two spaces count too.
    EXPECT_EQ(serialise_proxy_file(config), "{\n  \"mode\": \"custom\",\n  \"custom\": {\n"
                                            "    \"kind\": \"http\",\n    \"host\": \"h\",\n"
                                            "    \"port\": 8080,\n    \"username\": \"u\",\n"
                                            "    \"password\": null\n  }\n}");
}

// Keeps the core as a member so that a test can close it, change proxy.json behind it and open it
// again.
class ProxySetting : public OpenCore {
protected:
    void SetUp() override {
        // The system proxy is read from these; the answers below assume none.
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        reopen();
    }
    void reopen() {
        // Releases the old core before the folder is opened again; assigning the new one directly
        // would keep both alive during the opening.
        core.reset();
        auto opened = open_default(home.path());
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
    }
    ApiResult<std::string> set(ProxySetInput input) {
        return core->runtime().block_on(proxy_config_set(core, std::move(input)));
    }
    // Looks into the credential store itself and not at the setting. A missing entry and a failed
    // read both give nullopt.
    std::optional<std::string> stored_password() {
        auto got = core->runtime().block_on(core->current_credential_store()->get("cred:proxy"));
        return got ? std::optional<std::string>(got->text()) : std::nullopt;
    }

    // As a member of the derived class it is destroyed before the home directory that OpenCore
    // owns.
    std::shared_ptr<AppCore> core;
};

TEST_F(ProxySetting, PasswordMovesOutOfAnOlderFileIntoTheStore) {
    core.reset();
    write_file(data() / "proxy.json",
               R"({"mode":"custom","custom":{"kind":"socks5","host":"127.0.0.1","port":1080,)"
               R"("username":"u","password":"old-secret"}})");
    reopen();
    ASSERT_TRUE(core->current_proxy().custom);
    EXPECT_EQ(core->current_proxy().custom->password, "old-secret");
    // Opening alone moves the password: it is in force and in the store, and gone from the file,
    // without any call to set.
    EXPECT_EQ(read_file(data() / "proxy.json").find("old-secret"), std::string::npos);
    EXPECT_EQ(stored_password(), "old-secret");

    // This time the file has no password left, so it can only come from the store.
    reopen();
    EXPECT_EQ(core->current_proxy().custom->password, "old-secret");
    // The answer reports that a password exists through hasPassword and leaves its value out.
    EXPECT_EQ(proxy_config_get(*core),
              R"({"mode":"custom","custom":{"kind":"socks5","host":"127.0.0.1","port":1080,)"
              R"("username":"u","password":null,"hasPassword":true},"fault":null})");
    auto endpoint = effective_proxy(*core);
    ASSERT_TRUE(endpoint && *endpoint);
    EXPECT_EQ(protocol::describe_proxy(**endpoint), "socks5 127.0.0.1:1080+auth");
}

TEST_F(ProxySetting, ADamagedFileRefusesConnectionsUntilANewSettingIsSaved) {
    // The first text is valid JSON with a port out of range, the second is no JSON at all; both
    // have to end in the same fault.
    for (const char* damaged :
         {R"({"mode":"custom","custom":{"kind":"http","host":"p","port":70000}})", "{"}) {
        core.reset();
        write_file(data() / "proxy.json", damaged);
        reopen();
        auto refused = effective_proxy(*core);
        // An error and not an empty proxy: otherwise connections would go out directly although a
        // proxy may have been set.
        ASSERT_FALSE(refused) << damaged;
        EXPECT_EQ(refused.error(), kProxyFileDamagedText);
        // The mode reads none here as well, so the fault is what tells a damaged file from a
        // choice of no proxy.
        EXPECT_EQ(proxy_status(*core), std::string(R"({"mode":"none","resolved":null,)") +
                                           R"("systemRaw":null,"fault":")" + kProxyFileDamagedText +
                                           "\"}");

        auto repaired = set({"none", "", "", 0, std::nullopt, std::nullopt});
        ASSERT_TRUE(repaired) << repaired.error().text();
        EXPECT_EQ(*repaired, R"({"mode":"none","persisted":true,"resolved":null})");
        auto direct = effective_proxy(*core);
        ASSERT_TRUE(direct);
        // Success with nothing inside means a direct connection, unlike the error above.
        EXPECT_FALSE(*direct);
        struct stat st {};
        ASSERT_EQ(::stat((data() / "proxy.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The temporary file must not stay behind once the setting is saved.
        EXPECT_FALSE(fs::exists(data() / "proxy.json.tmp"));
    }
}

TEST_F(ProxySetting, SetKeepsOrDropsThePasswordAsTheUserNameSays) {
    auto first = set({"custom", "http", " proxy.test ", 8080, " u ", "pw"});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first,
              R"({"mode":"custom","persisted":true,"resolved":"http proxy.test:8080+auth"})");
    // The host is kept as it was typed; only the resolved form above has lost its spaces.
    EXPECT_EQ(core->current_proxy().custom->host, " proxy.test ");
    EXPECT_EQ(stored_password(), "pw");
    EXPECT_EQ(read_file(data() / "proxy.json").find("pw"), std::string::npos);

    // An empty password beside a user name keeps the stored one, although the name was first given
    // with spaces around it.
    ASSERT_TRUE(set({"custom", "http", "proxy.test", 8080, "u", ""}));
    EXPECT_EQ(core->current_proxy().custom->password, "pw");

    // No user name drops the password from both the setting and the store. The kind is accepted in
    // capitals here, while parse_proxy_file refuses "HTTP".
    ASSERT_TRUE(set({"custom", "SOCKS5", "proxy.test", 1080, std::nullopt, std::nullopt}));
    EXPECT_EQ(core->current_proxy().custom->kind, protocol::ProxyKind::Socks5);
    EXPECT_FALSE(core->current_proxy().custom->password);
    EXPECT_FALSE(stored_password());

    // The mode has to match in case, a host of nothing but spaces counts as empty, and port 0 is
    // refused. Two of the texts repeat the value that was given.
    const std::pair<ProxySetInput, const char*> refusals[] = {
        {{"Custom", "http", "h", 1, std::nullopt, std::nullopt},
         "配置缺失或非法: 代理模式非法: Custom（应为 none、system 或 custom）"},
        {{"custom", "http", "   ", 8080, std::nullopt, std::nullopt},
         "配置缺失或非法: 自定义代理地址为空"},
        {{"custom", "http", "h", 0, std::nullopt, std::nullopt},
         "配置缺失或非法: 自定义代理端口非法（0）"},
    };
    const auto before = read_file(data() / "proxy.json");
    for (const auto& [input, text] : refusals) {
        auto refused = set(input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), text);
    }
    // A refused setting must leave the saved file as it was, to the byte.
    EXPECT_EQ(read_file(data() / "proxy.json"), before);
}

} // namespace
} // namespace orvan::api
