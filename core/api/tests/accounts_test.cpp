// Accounts as the core adds, lists and deletes them, and the connection
// settings built from them.

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/open.hpp"
#include "api/proxy.hpp"
#include "common/try.hpp"
#include "crypto/credential_store.hpp"
#include "store/accounts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;

// A directory for one test, deleted with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string and not a literal.
        auto templ = (fs::temp_directory_path() / "orvan-accounts-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A form that passes the check as it stands. Tests change single fields of a copy, so a refusal
// can be traced to the change.
AccountConfigDto good_config() {
    AccountConfigDto cfg;
    cfg.provider = "imap";
    cfg.auth_type = "password";
    cfg.email = "user@example.org";
    cfg.display_name = "用户";
    cfg.imap_host = "imap.example.org";
    cfg.imap_port = 993;
    cfg.imap_security = "tls";
    cfg.smtp_host = "smtp.example.org";
    cfg.smtp_port = 587;
    cfg.smtp_security = "starttls";
    cfg.sync_window_days = 90;
    return cfg;
}

// Gives each test a fresh core over an empty directory and lets it call coroutines as if they were
// plain functions.
class Accounts : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_ephemeral_core(dir.path());
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
    }
    // Blocks the test's thread until the coroutine has finished, which is what lets the lambdas in
    // the tests capture locals by reference.
    template <class T> T run(asio::awaitable<T> task) {
        return core->runtime().block_on(std::move(task));
    }
    template <class F> auto step(F work) { return run(run_db_step(*core, std::move(work))); }
    // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. A failed add gives id 0.
    std::int64_t add(const AccountConfigDto& cfg, std::string secret = "s3cret") {
        auto id = run(add_account(core, cfg, std::move(secret)));
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : 0;
    }
    // The first test is for a failed read, the second for a missing row; the row must exist, since
    // it is dereferenced either way.
    store::AccountRow row(std::int64_t id) {
        auto r = step([id](store::Database& db) { return store::get_account(db, id); });
        EXPECT_TRUE(r && *r);
        return **r;
    }
    // Changes a stored account behind the back of the form check, to get rows or states the form
    // would not give. The statement must take the account id as its ?1.
    void set_column(std::int64_t id, const std::string& sql) {
        auto done = step([&, id](store::Database& db) -> store::StoreResult<void> {
            auto changed = db.execute(sql, id);
            if (!changed)
                return std::unexpected(store::StoreError(changed.error()));
            return {};
        });
        ASSERT_TRUE(done) << done.error().text();
    }

    // Declared before the core, so it is destroyed after it: the directory is removed only once
    // the fixture has let go of the core.
    TempDir dir;
    std::shared_ptr<AppCore> core;
};

TEST_F(Accounts, AddStoresRowIdentityAndSecretUnderTheUlid) {
    const auto id = add(good_config());
    const auto r = row(id);
    // A ULID is 26 characters in its text form. The credential's name is built from it, so the
    // secret can be found from the row alone.
    EXPECT_EQ(r.uuid.size(), 26u);
    EXPECT_EQ(r.cred_ref, "cred:" + r.uuid);
    EXPECT_TRUE(r.is_enabled);
    auto secret = run(core->current_credential_store()->get(r.cred_ref));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->text(), "s3cret");
    auto identity = step([id](store::Database& db) { return store::get_default_identity(db, id); });
    ASSERT_TRUE(identity && *identity);
    EXPECT_EQ((*identity)->email, "user@example.org");
    EXPECT_EQ((*identity)->display_name, "用户");

    // The same address may be added twice; each account gets its own ULID, and so a secret that
    // the other does not overwrite.
    const auto second = add(good_config());
    EXPECT_NE(second, id);
    EXPECT_NE(row(second).cred_ref, r.cred_ref);
}

TEST_F(Accounts, BadConfigurationIsRefusedWithAClearText) {
    using Edit = void (*)(AccountConfigDto&);
    // Each edit spoils the good form and is paired with the exact refusal. The second case spoils
    // two fields and expects the provider's text, which fixes the order of those checks. "IMAP",
    // "OAuth2" and "TLS" show that names are compared with case. Overlong texts are one byte past
    // their limit, such as 255 against 254. The address with a NUL is built with an explicit
    // length of 3, since the literal alone would end at the NUL.
    const std::pair<Edit, const char*> cases[] = {
        {[](AccountConfigDto& c) { c.provider = "IMAP"; }, "provider 非法: IMAP"},
        {[](AccountConfigDto& c) { c.provider = "x", c.auth_type = "y"; }, "provider 非法: x"},
        {[](AccountConfigDto& c) { c.auth_type = "OAuth2"; }, "auth_type 非法: OAuth2"},
        {[](AccountConfigDto& c) { c.imap_security.reset(); }, "imap_security 非法"},
        {[](AccountConfigDto& c) { c.imap_security = "TLS"; }, "imap_security 非法"},
        {[](AccountConfigDto& c) { c.smtp_security = "ssl"; }, "smtp_security 非法"},
        {[](AccountConfigDto& c) { c.email = ""; }, "email 为空"},
        {[](AccountConfigDto& c) { c.email = std::string(255, 'a'); },
         "email 过长（最多 254 字节）"},
        {[](AccountConfigDto& c) { c.email = "a@b\r\nBcc: x@y"; },
         "email 含控制字符（如换行或 NUL）"},
        {[](AccountConfigDto& c) { c.email = std::string("a\0b", 3); },
         "email 含控制字符（如换行或 NUL）"},
        {[](AccountConfigDto& c) { c.display_name = "a\nb"; },
         "display_name 含控制字符（如换行或 NUL）"},
        {[](AccountConfigDto& c) { c.display_name = std::string(513, 'n'); },
         "display_name 过长（最多 512 字节）"},
        {[](AccountConfigDto& c) { c.color = std::string(65, '#'); }, "color 过长（最多 64 字节）"},
        {[](AccountConfigDto& c) { c.imap_host = "邮件.example"; },
         "imap_host 须为 ASCII 主机名（国际化域名请填写 xn-- 形式）"},
        {[](AccountConfigDto& c) { c.smtp_host = std::string(254, 'h'); },
         "smtp_host 过长（最多 253 字节）"},
        {[](AccountConfigDto& c) { c.smtp_host = "h\r"; }, "smtp_host 含控制字符（如换行或 NUL）"},
        {[](AccountConfigDto& c) { c.imap_port = 70000; }, "imap_port 越界（1~65535）: 70000"},
        {[](AccountConfigDto& c) { c.imap_port = 0; }, "imap_port 越界（1~65535）: 0"},
        {[](AccountConfigDto& c) { c.smtp_port = -1; }, "smtp_port 越界（1~65535）: -1"},
        {[](AccountConfigDto& c) { c.sync_window_days = -1; },
         "sync_window_days 越界（0~36500）: -1"},
    };
    for (const auto& [edit, text] : cases) {
        auto cfg = good_config();
        edit(cfg);
        auto checked = check_account_config(cfg, "pw");
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error(), text);
    }
    // The secret has its own two refusals, checked here with a good form; 16385 is one byte over
    // the limit.
    EXPECT_EQ(check_account_config(good_config(), "a\nb").error(), "secret 含换行或 NUL");
    EXPECT_EQ(check_account_config(good_config(), std::string(16385, 'x')).error(),
              "secret 过长（最多 16384 字节）");

    // The accepted edge: host and port may be absent, a window of 0 days is in range and the
    // secret may be empty. A missing host is refused only when connection settings are built.
    auto edge = good_config();
    edge.imap_host.reset();
    edge.imap_port.reset();
    edge.sync_window_days = 0;
    EXPECT_TRUE(check_account_config(edge, ""));
}

TEST_F(Accounts, ListAndSoftDelete) {
    EXPECT_TRUE(run(load_account_list(*core))->empty());
    const auto a = add(good_config()), b = add(good_config());
    auto soft = run(delete_account(core, a, false));
    ASSERT_TRUE(soft);
    EXPECT_EQ(to_json(*soft).dump(), R"({"mode":"soft_deleted","blobFilesRemoved":0})");
    // Without purge an unknown id is a success with its own mode, while a purge of an unknown
    // account is an error.
    auto missing = run(delete_account(core, 999, false));
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_EQ(to_json(*missing).dump(), R"({"mode":"not_found","blobFilesRemoved":0})");
    auto list = run(load_account_list(*core));
    ASSERT_TRUE(list);
    // A soft-deleted account stays in the list and differs by isEnabled being false; the other one
    // is untouched.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(account_dto((*list)[0]).dump(),
              R"({"id":)" + std::to_string(a) +
                  R"(,"email":"user@example.org","displayName":"用户","color":null,)"
                  R"("provider":"imap","authType":"password","isEnabled":false})");
    EXPECT_TRUE((*list)[1].is_enabled);
    EXPECT_EQ((*list)[1].id, b);
}

TEST_F(Accounts, PurgeRemovesRowsSharedBlobsOnceAndTheSecret) {
    const auto id = add(good_config());
    const auto keep = add(good_config());
    // Read now, because the row that names the secret is gone after the purge.
    const auto cred = row(id).cred_ref;
    auto shared = core->blobs()->write_blob(id, as_bytes(std::string_view("shared bytes")));
    auto other = core->blobs()->write_blob(id, as_bytes(std::string_view("other bytes")));
    ASSERT_TRUE(shared && other);
    auto seeded = step([&](store::Database& db) -> store::StoreResult<void> {
        // Three outbox rows name two blobs, the first of them twice. The purge must count files
        // and not rows, hence the 2 expected below.
        for (const auto& ref : {*shared, *shared, *other})
            if (auto done =
                    db.execute("INSERT INTO outbox(account_id, mime_ref) VALUES (?1, ?2)", id, ref);
                !done)
                return std::unexpected(store::StoreError(done.error()));
        return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().text();

    auto purged = run(delete_account(core, id, true));
    ASSERT_TRUE(purged) << purged.error().text();
    EXPECT_EQ(to_json(*purged).dump(), R"({"mode":"purged","blobFilesRemoved":2})");
    EXPECT_FALSE(core->blobs()->blob_exists(*shared));
    EXPECT_FALSE(run(core->current_credential_store()->get(cred)));
    // Gathers the account ids left in three tables at once; whatever remains must belong to the
    // account that was kept.
    auto left = step([](store::Database& db) -> store::StoreResult<std::vector<std::int64_t>> {
        return TRY(db.query_list("SELECT account_id FROM outbox UNION ALL SELECT account_id FROM "
                                 "identity UNION ALL SELECT id FROM account",
                                 [](store::Statement& s) { return s.int64(0); }));
    });
    ASSERT_TRUE(left);
    for (auto account : *left)
        EXPECT_EQ(account, keep);

    // The row is really gone, so a second purge finds no account and reports that as an error.
    auto again = run(delete_account(core, id, true));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "目标不存在: 账户 " + std::to_string(id));

    // The secret already gone still purges.
    ASSERT_TRUE(run(core->current_credential_store()->remove(row(keep).cred_ref)));
    EXPECT_TRUE(run(delete_account(core, keep, true)));
}

TEST_F(Accounts, PurgeStopsARunningSyncOfTheAccountFirst) {
    const auto id = add(good_config());
    // Registers a cancel flag just as a real run does, which makes the account look as if it were
    // synchronising.
    auto flag = CancelRegistry::insert(*core, id);
    ASSERT_TRUE(flag);
    // Stands in for the engine: it sees the flag at its next check and ends.
    std::thread engine([&] {
        while (!sync::is_cancelled(*flag))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Leaves time for a purge that does not wait to delete the row. The account must still be
        // listed until the flag is removed, which marks the end of the run.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto rows = core->runtime().block_on(load_account_list(*core));
        EXPECT_TRUE(rows && rows->size() == 1) << "the purge ran before the sync ended";
        CancelRegistry::remove(*core, id, *flag);
    });
    auto purged = run(delete_account(core, id, true));
    // Joined before the assertion: a failed ASSERT leaves the test, and destroying a thread that
    // is still joinable ends the process.
    engine.join();
    ASSERT_TRUE(purged) << purged.error().text();
    EXPECT_TRUE(run(load_account_list(*core))->empty());
}

TEST_F(Accounts, ConnectionSettingsForEachSecurityAndAuthType) {
    auto cfg = good_config();
    // The password has letters outside ASCII, to show that its UTF-8 bytes come back unchanged in
    // the settings.
    const auto id = add(cfg, "pässwörd");
    auto imap = run(imap_settings_for_account(*core, id));
    ASSERT_TRUE(imap) << imap.error().text();
    EXPECT_EQ(imap->host, "imap.example.org");
    EXPECT_EQ(imap->port, 993);
    EXPECT_EQ(imap->security, protocol::Security::Tls);
    EXPECT_EQ(imap->user, "user@example.org");
    EXPECT_EQ(imap->secret.text(), "pässwörd");
    EXPECT_FALSE(imap->oauth);
    EXPECT_FALSE(imap->proxy);
    auto smtp = run(smtp_settings_for_account(*core, id));
    ASSERT_TRUE(smtp) << smtp.error().text();
    EXPECT_EQ(smtp->security, protocol::Security::Starttls);
    EXPECT_EQ(smtp->username, "user@example.org");

    // The account can be added with OAuth and plain IMAP; the refusal comes when the IMAP settings
    // are built. Its SMTP side still has STARTTLS and works.
    cfg.auth_type = "oauth2";
    cfg.imap_security = "none";
    const auto oauth = add(cfg, "token");
    auto refused = run(imap_settings_for_account(*core, oauth));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "配置缺失或非法: OAuth 账户禁止明文 IMAP（D-16/07 §8.3）");
    auto oauth_smtp = run(smtp_settings_for_account(*core, oauth));
    ASSERT_TRUE(oauth_smtp);
    // Once the stored SMTP security is none, the same call that just succeeded is refused, so the
    // settings follow the row as it is now.
    set_column(oauth, "UPDATE account SET smtp_security = 'none' WHERE id = ?1");
    EXPECT_EQ(run(smtp_settings_for_account(*core, oauth)).error().text(),
              "配置缺失或非法: OAuth 账户禁止明文 SMTP（D-16/07 §5/§8.3）");

    // The form still says none for IMAP: with a password that is allowed, so the ban on plain
    // connections is tied to OAuth.
    cfg.auth_type = "password";
    const auto plain = add(cfg);
    auto plain_imap = run(imap_settings_for_account(*core, plain));
    ASSERT_TRUE(plain_imap);
    EXPECT_EQ(plain_imap->security, protocol::Security::None);
    // A disabled account still gets its settings; building them does not look at the enabled flag.
    set_column(plain, "UPDATE account SET is_enabled = 0 WHERE id = ?1");
    EXPECT_TRUE(run(imap_settings_for_account(*core, plain)));
}

TEST_F(Accounts, ConnectionSettingsRefusals) {
    EXPECT_EQ(run(imap_settings_for_account(*core, 404)).error().text(), "目标不存在: 账户 404");
    // An unknown security word reads as a missing one. With host and port both absent the host is
    // named, so it is checked first. The entry without a text is the SMTP case, which the loop
    // sends to the other function.
    const std::pair<const char*, const char*> cases[] = {
        {"UPDATE account SET imap_port = 70000 WHERE id = ?1",
         "配置缺失或非法: imap_port 越界（1~65535）: 70000"},
        {"UPDATE account SET imap_security = 'ssl' WHERE id = ?1",
         "配置缺失或非法: 账户缺 imap_security"},
        {"UPDATE account SET imap_port = NULL WHERE id = ?1", "配置缺失或非法: 账户缺 imap_port"},
        {"UPDATE account SET imap_host = NULL, imap_port = NULL WHERE id = ?1",
         "配置缺失或非法: 账户缺 imap_host"},
        {"UPDATE account SET smtp_port = 0 WHERE id = ?1", nullptr},
    };
    for (const auto& [sql, text] : cases) {
        // A new account for each case, so that the damage of one does not show in the next.
        const auto id = add(good_config());
        set_column(id, sql);
        if (text)
            EXPECT_EQ(run(imap_settings_for_account(*core, id)).error().text(), text) << sql;
        else
            EXPECT_EQ(run(smtp_settings_for_account(*core, id)).error().text(),
                      "配置缺失或非法: smtp_port 越界（1~65535）: 0");
    }
    // The bytes FF and FE never occur in UTF-8. The credential store takes them as they are, and
    // the refusal comes when the secret is turned into text.
    const auto r = row(add(good_config()));
    ASSERT_TRUE(run(core->current_credential_store()->put(
        r.cred_ref, SecretBytes(as_bytes(std::string_view("\xff\xfe"))))));
    EXPECT_EQ(run(smtp_settings_for_account(*core, r.id)).error().text(), "密钥层: 凭据非 UTF-8");
    // With the secret gone only the kind of the error is checked, not its wording.
    ASSERT_TRUE(run(core->current_credential_store()->remove(r.cred_ref)));
    EXPECT_EQ(run(smtp_settings_for_account(*core, r.id)).error().kind(), ApiError::Kind::Crypto);

    const auto third = add(good_config());
    // A custom proxy without its details makes the settings fail, even for an account that is in
    // order; it does not fall back to a direct connection.
    core->replace_proxy(protocol::ProxyConfig{protocol::ProxyMode::Custom, std::nullopt});
    EXPECT_EQ(run(imap_settings_for_account(*core, third)).error().text(),
              "配置缺失或非法: 自定义代理配置缺失（kind/host/port）");
}

} // namespace
} // namespace orvan::api
