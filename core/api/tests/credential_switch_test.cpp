// Switching the credential mode of real data folders: default, master
// password, a new master password and back, with accounts and a proxy
// password present; refusals; and every write of a switch failing in turn,
// as an error and as a crash, with the folder reopened afterwards.

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/master_password.hpp"
#include "api/open.hpp"
#include "api/proxy.hpp"
#include "api/ui_config.hpp"
#include "api/unlock.hpp"
#include "crypto/credential_store.hpp"
#include "crypto/dpapi_store.hpp"
#include "crypto/ephemeral_store.hpp"
#include "crypto/secrets_file.hpp"
#include "platform/sealer/user_sealer.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;

// Cheap derivations keep the many openings of these tests quick; the
// program's own cost is checked once.
constexpr crypto::KdfParams kCheapKdf{64, 1, 1};

class TempDir {
public:
    TempDir() {
        auto templ = (fs::temp_directory_path() / "orvan-switch-XXXXXX").string();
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

// Binary mode keeps the bytes as they are for comparison. A file that can't be opened reads as an
// empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file of the folder (not the blob folder) with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // The iterator does not descend, so subfolders are left out. Keying by name makes two
    // snapshots comparable whatever order the directory is listed in.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file())
            out[entry.path().filename().string()] = read_file(entry.path());
    return out;
}

std::set<std::string> sealed_files(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        // Matches the marker anywhere in the name, so a leftover with a further suffix counts as
        // well.
        if (name.find(".dpapi") != std::string::npos)
            out.insert(name);
    }
    return out;
}

// Fails the n-th file operation (counted from 0); as a crash, every later
// one too, so nothing after it reaches the disk.
class FaultyWriter final : public crypto::FileWriter {
public:
    FaultyWriter(int fail_at, bool crash) : fail_at_(fail_at), crash_(crash) {}

    // Like the other two operations, asks for a fault first and touches the disk only without one,
    // so a failed operation leaves nothing half done.
    std::expected<void, std::error_code> write_durably(const fs::path& path,
                                                       ByteView data) override {
        if (auto fault = next())
            return std::unexpected(*fault);
        return real().write_durably(path, data);
    }
    std::expected<void, std::error_code> rename_durably(const fs::path& from,
                                                        const fs::path& to) override {
        if (auto fault = next())
            return std::unexpected(*fault);
        return real().rename_durably(from, to);
    }
    std::expected<void, std::error_code> remove(const fs::path& path) override {
        if (auto fault = next())
            return std::unexpected(*fault);
        return real().remove(path);
    }

    // With fail_at 2 this turns true at the third operation. False after a switch means it needed
    // no more than fail_at operations and ran undisturbed.
    bool triggered() const { return count_ > fail_at_; }

private:
    static crypto::FileWriter& real() { return crypto::system_file_writer(); }
    // One counter runs through writes, renames and removals alike. With fail_at 2, operations 0
    // and 1 pass and 2 fails; as an error, 3 and later pass again, so the switch can still tidy
    // up, while as a crash they fail too.
    std::optional<std::error_code> next() {
        const int index = count_++;
        if (index == fail_at_ || (crash_ && index > fail_at_))
            return std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }

    int fail_at_;
    bool crash_;
    int count_ = 0;
};

// The address is the one thing that varies, since the tests look secrets up by it.
AccountConfigDto account_config(const std::string& email) {
    AccountConfigDto cfg;
    cfg.provider = "imap";
    cfg.auth_type = "password";
    cfg.email = email;
    cfg.imap_host = "127.0.0.1";
    cfg.imap_port = 993;
    cfg.imap_security = "tls";
    cfg.smtp_host = "127.0.0.1";
    cfg.smtp_port = 465;
    cfg.smtp_security = "tls";
    cfg.sync_window_days = 30;
    return cfg;
}

const std::map<std::string, std::string> kFirstSecrets = {
    {"a@example.org", "secret-A 密码"},
    {"b@example.org", "secret-B"},
};
constexpr const char* kProxyPassword = "proxy-pw";
constexpr const char* kFirst = "first pass 一";
constexpr const char* kSecond = "second pass 二";

// Works on a real data folder below a temporary home. The helpers open it in either mode, run the
// three switches with an optional faulty writer, and compare the secrets found with the expected
// ones. The sealing key and the saved copies lie beside the data folder, not in it, so a test can
// wipe and refill the folder and still unseal its files.
class CredentialSwitch : public ::testing::Test {
protected:
    fs::path data() const { return home.path() / "data"; }

    // Every call reads the same key file, so what one opening sealed a later one can unseal. With
    // the secret service off, the outcome does not depend on a desktop keyring. Answers null after
    // recording a failure.
    std::shared_ptr<const crypto::DpapiProtector> sealer() const {
        platform::UserSealerOptions options;
        options.key_file = home.path() / "user.key";
        options.try_secret_service = false;
        auto made = platform::UserSealer::create(options);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? std::shared_ptr<const crypto::DpapiProtector>(*made) : nullptr;
    }
    // Puts off making the sealer until the switch asks for it. The function holds a pointer to the
    // fixture and must not outlive it.
    SealerSource sealer_source() const {
        return
            [this]() -> std::expected<std::shared_ptr<const crypto::DpapiProtector>, std::string> {
                return sealer();
            };
    }

    // Opens without a password but with a sealer, the reverse of open_portable. A failure is
    // recorded and answered as null, so callers assert on the pointer before using it.
    std::shared_ptr<AppCore> open_default() {
        auto core = open_core(data() / "orvan.db", data(), std::nullopt, sealer());
        EXPECT_TRUE(core) << core.error().text();
        return core ? *core : nullptr;
    }
    // Hands the result back unchecked, because tests also try passwords that must fail. No sealer
    // is passed: a portable folder has to open by the password alone.
    ApiResult<std::shared_ptr<AppCore>> open_portable(std::string_view password) {
        return open_core(data() / "orvan.db", data(), password, nullptr);
    }

    template <class T> T run(AppCore& core, asio::awaitable<T> task) {
        return core.runtime().block_on(std::move(task));
    }

    // A default-mode folder with two accounts, one account without a
    // stored secret and a proxy password.
    void populate() {
        // The assertions below leave only this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The core is closed on return, and tests open the folder again
        // themselves.
        auto core = open_default();
        ASSERT_TRUE(core);
        for (const auto& [email, secret] : kFirstSecrets) {
            auto id = run(*core, add_account(core, account_config(email), secret));
            ASSERT_TRUE(id) << id.error().text();
        }
        auto bare = run(*core, add_account(core, account_config("c@example.org"), "gone"));
        ASSERT_TRUE(bare);
        auto set = run(*core, proxy_config_set(core, ProxySetInput{"custom", "http", "127.0.0.1",
                                                                   3128, "user", kProxyPassword}));
        ASSERT_TRUE(set) << set.error().text();
        // A sealed file that went missing: the switch goes on without it.
        const auto rows = accounts(*core);
        // The file's name derives from the account's cred_ref, which is why the accounts are read
        // back first. Two account files and the proxy's remain.
        fs::remove(data() / crypto::DpapiStore::file_name(rows.at("c@example.org")));
    }

    // Maps each address to its cred_ref, the key under which the credential store holds the
    // secret. A failed load is recorded and gives an empty map.
    std::map<std::string, std::string> accounts(AppCore& core) {
        auto list = run(core, run_db_step(core, [](store::Database& db) {
                            return store::load_all_accounts(db);
                        }));
        EXPECT_TRUE(list);
        std::map<std::string, std::string> out;
        for (const auto& row : list ? *list : std::vector<store::AccountRow>{})
            out[row.email] = row.cred_ref;
        return out;
    }

    // Every secret, through the store commands use, and the live proxy.
    void expect_secrets(AppCore& core) {
        // Fetched from the core at each call, since a switch replaces the store and an earlier
        // pointer would still lead to the old one.
        auto store = core.current_credential_store();
        for (const auto& [email, cred_ref] : accounts(core)) {
            auto got = run(core, store->get(cred_ref));
            // This account's secret must stay unreadable: a switch may carry on without it but
            // must not make up an entry for it.
            if (email == "c@example.org") {
                ASSERT_FALSE(got);
                continue;
            }
            ASSERT_TRUE(got) << email << ": " << got.error().text();
            // at() throws for an unknown address, so a test that adds an account before calling
            // this must add its secret to the map too.
            EXPECT_EQ(got->text(), secrets.at(email));
        }
        auto proxy = run(core, store->get(kProxyCredRef));
        ASSERT_TRUE(proxy) << proxy.error().text();
        EXPECT_EQ(proxy->text(), kProxyPassword);
        // The proxy in use is held apart from the store, so its password is checked separately.
        auto live = core.current_proxy();
        ASSERT_TRUE(live.custom);
        EXPECT_EQ(live.custom->password, std::optional<std::string>(kProxyPassword));
    }

    // Reopens as the next start would: settle, then the recorded mode.
    std::shared_ptr<AppCore> reopen(std::initializer_list<const char*> passwords) {
        // Has to come before opening, because its answer decides whether a password or the sealer
        // is needed.
        auto mode = settle_credential_mode(data());
        if (mode == kCredModePortable) {
            // Once settled as portable, a folder may hold no sealed file; one left behind would
            // keep a secret outside the password's protection.
            EXPECT_TRUE(sealed_files(data()).empty());
            // After an interrupted change either password may be the valid one, so they are tried
            // in turn and the first that opens wins.
            for (const char* password : passwords)
                if (auto core = open_portable(password))
                    return *core;
            ADD_FAILURE() << "no password opens the folder";
            return nullptr;
        }
        EXPECT_NE(mode, std::optional<std::string>(kCredModePortable));
        // Also taken when no mode is recorded at all, as in a folder that has not been switched
        // yet.
        return open_default();
    }

    // Lowers the cost of deriving the key and passes on a writer that can fail. With null the
    // choice of writer is left to the switch.
    SwitchOptions cheap(crypto::FileWriter* writer = nullptr) const {
        return SwitchOptions{kCheapKdf, writer};
    }
    SwitchResult set(std::shared_ptr<AppCore> core, std::string_view password,
                     crypto::FileWriter* writer = nullptr) {
        return run(*core,
                   master_password_set(core, SecretBytes::from_text(password), cheap(writer)));
    }
    SwitchResult change(std::shared_ptr<AppCore> core, std::string_view old_password,
                        std::string_view new_password, crypto::FileWriter* writer = nullptr) {
        return run(*core,
                   master_password_change(core, SecretBytes::from_text(old_password),
                                          SecretBytes::from_text(new_password), cheap(writer)));
    }
    // Unlike the other two, needs a source for a sealer: the secrets are to be sealed again, and a
    // core opened by password was given none.
    SwitchResult remove(std::shared_ptr<AppCore> core, std::string_view password,
                        crypto::FileWriter* writer = nullptr) {
        return run(*core, master_password_remove(core, SecretBytes::from_text(password),
                                                 sealer_source(), cheap(writer)));
    }

    // Tells how the data key in secrets.enc is wrapped: Kek in the portable mode, Dpapi in the
    // default one. After an unreadable file the value returned means nothing, but the failure is
    // already recorded.
    crypto::WrapKind wrap_kind() const {
        auto file = crypto::read_secrets_file(data() / "secrets.enc");
        EXPECT_TRUE(file);
        return file ? file->wrap_kind : crypto::WrapKind::Kek;
    }

    TempDir home;
    // A copy for each test, so an account added in one does not show up in the expectations of
    // another.
    std::map<std::string, std::string> secrets = kFirstSecrets;
};

TEST_F(CredentialSwitch, DefaultToPortableToChangedToDefaultKeepsEverySecret) {
    ASSERT_NO_FATAL_FAILURE(populate());
    auto core = open_default();
    ASSERT_TRUE(core);
    // Accounts a and b and the proxy; the file of c was deleted.
    EXPECT_EQ(sealed_files(data()).size(), 3u);

    ASSERT_TRUE(set(core, kFirst));
    EXPECT_EQ(core->current_keystore_kind(), kKeystorePortable);
    EXPECT_EQ(read_cred_mode(data()), "portable");
    EXPECT_EQ(wrap_kind(), crypto::WrapKind::Kek);
    EXPECT_TRUE(sealed_files(data()).empty());
    EXPECT_FALSE(fs::exists(data() / kStagedSecretsFileName));
    expect_secrets(*core);
    // An account added after the switch keeps its secret in the new store.
    ASSERT_TRUE(run(*core, add_account(core, account_config("d@example.org"), "secret-D")));
    secrets["d@example.org"] = "secret-D";
    // Drops the test's hold on the core, so what follows has to come from the disk and not from
    // memory.
    core.reset();
    core = reopen({kFirst});
    ASSERT_TRUE(core);
    EXPECT_EQ(core->current_keystore_kind(), kKeystorePortable);
    expect_secrets(*core);

    // The salt feeds the key derivation. A new one shows that the password change derived a new
    // key instead of reusing the old salt.
    const auto salt_before = crypto::read_secrets_file(data() / "secrets.enc")->salt;
    ASSERT_TRUE(change(core, kFirst, kSecond));
    EXPECT_NE(crypto::read_secrets_file(data() / "secrets.enc")->salt, salt_before);
    expect_secrets(*core);
    core.reset();
    // The old password must stop working on disk, not merely in the core that made the change.
    EXPECT_FALSE(open_portable(kFirst));
    core = reopen({kSecond});
    ASSERT_TRUE(core);
    expect_secrets(*core);

    ASSERT_TRUE(remove(core, kSecond));
    EXPECT_EQ(core->current_keystore_kind(), kKeystoreDpapi);
    EXPECT_EQ(read_cred_mode(data()), "dpapi");
    EXPECT_EQ(wrap_kind(), crypto::WrapKind::Dpapi);
    // In the default mode the secrets lie in sealed files of their own, so none may stay behind in
    // secrets.enc.
    EXPECT_TRUE(crypto::read_secrets_file(data() / "secrets.enc")->entries.empty());
    // Three accounts and the proxy; none for the account that had none.
    EXPECT_EQ(sealed_files(data()).size(), 4u);
    expect_secrets(*core);
    core.reset();
    // No password is offered, so a folder that still settled as portable would fail here.
    core = reopen({});
    ASSERT_TRUE(core);
    EXPECT_EQ(core->current_keystore_kind(), kKeystoreDpapi);
    expect_secrets(*core);
}

TEST_F(CredentialSwitch, TheProgramsOwnKeyCostIsWrittenByDefault) {
    auto core = open_default();
    ASSERT_TRUE(core);
    // Calls the command directly, without the cheap options of the helpers. The password is
    // exactly six characters but 18 bytes of UTF-8.
    ASSERT_TRUE(run(*core, master_password_set(core, SecretBytes::from_text("六个中文字符"))));
    // Written out, not taken from the code: Argon2id 64 MiB, 3 passes, 1 lane.
    EXPECT_EQ(crypto::read_secrets_file(data() / "secrets.enc")->kdf,
              (crypto::KdfParams{65536, 3, 1}));
}

TEST_F(CredentialSwitch, RefusalsChangeNothingOnDisk) {
    auto core = open_default();
    ASSERT_TRUE(core);
    // 1 << 20 is 1,048,576 bytes, far above the limit of 4096.
    const std::string long_password(1 << 20, 'x');
    struct Case {
        const char* what;
        std::function<SwitchResult()> call;
        std::string answer;
    };
    // "  abcde \t" has nine characters but five after trimming, one short of the minimum. The
    // ideographic space U+3000 is trimmed as well, so a password made of blanks counts as too
    // short.
    const std::vector<Case> in_default = {
        {"five letters in blanks", [&] { return set(core, "  abcde \t"); },
         "配置缺失或非法: 主密码至少 6 个字符"},
        {"empty", [&] { return set(core, ""); }, "配置缺失或非法: 主密码至少 6 个字符"},
        {"white space only", [&] { return set(core, " \u3000\t\n "); },
         "配置缺失或非法: 主密码至少 6 个字符"},
        {"1 MB", [&] { return set(core, long_password); },
         "配置缺失或非法: 主密码过长（最多 4096 字节）"},
        {"invalid UTF-8",
         [&] {
             // The literal is split because a hex escape takes in all hex digits that follow:
             // joined up, "def" would become part of \xfe.
             return set(core, "abc\xff\xfe"
                              "def");
         },
         "配置缺失或非法: 主密码不是有效的 UTF-8 文本"},
        {"change in the default mode", [&] { return change(core, kFirst, kSecond); },
         "配置缺失或非法: 当前凭据库不是便携主密码模式"},
        {"remove in the default mode", [&] { return remove(core, kFirst); },
         "配置缺失或非法: 当前凭据库不是便携主密码模式"},
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // Taken anew for each case and compared by content, so a file added, removed or
            // rewritten by a refused call shows up.
            const auto before = snapshot(data());
            auto result = c.call();
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.answer) << c.what;
            EXPECT_EQ(snapshot(data()), before) << c.what;
        }
    };
    check(in_default);

    // Moves the same core into the portable mode, because the second list needs a password that is
    // really in force.
    ASSERT_TRUE(set(core, "六个中文字符"));
    // In the second row both passwords are bad and the answer speaks of the new one, so that is
    // checked first. The rules on length and encoding apply to new passwords; an old one that is
    // empty, blank or 1 MB long is answered simply as wrong.
    const std::vector<Case> in_portable = {
        {"set twice", [&] { return set(core, kFirst); },
         "配置缺失或非法: 当前凭据库不是安装模式（DPAPI），无需设置主密码"},
        {"short new before a wrong old", [&] { return change(core, "wrong!", "abc"); },
         "配置缺失或非法: 新主密码至少 6 个字符"},
        {"wrong old", [&] { return change(core, "wrong password", kSecond); },
         "密钥层: 主密码错误"},
        {"empty old", [&] { return change(core, "", kSecond); }, "密钥层: 主密码错误"},
        {"1 MB new", [&] { return change(core, "六个中文字符", long_password); },
         "配置缺失或非法: 主密码过长（最多 4096 字节）"},
        {"invalid UTF-8 new", [&] { return change(core, "六个中文字符", "\xc3\x28xxxxxx"); },
         "配置缺失或非法: 主密码不是有效的 UTF-8 文本"},
        {"remove with a wrong one", [&] { return remove(core, "wrong password"); },
         "密钥层: 主密码错误"},
        {"remove with blanks only", [&] { return remove(core, "   "); }, "密钥层: 主密码错误"},
        {"remove with 1 MB", [&] { return remove(core, long_password); }, "密钥层: 主密码错误"},
    };
    check(in_portable);
    // Blanks around the password are not part of it.
    ASSERT_TRUE(change(core, " 六个中文字符\u3000", kSecond));
    EXPECT_EQ(core->current_keystore_kind(), kKeystorePortable);

    // A core in memory is refused with the same text as a portable one: set requires the default
    // mode, not just the absence of a master password.
    auto ephemeral = open_ephemeral_core(home.path() / "memory");
    ASSERT_TRUE(ephemeral);
    auto refused = set(*ephemeral, kFirst);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "配置缺失或非法: 当前凭据库不是安装模式（DPAPI），无需设置主密码");
}

TEST_F(CredentialSwitch, AnUnreadableSecretStopsTheSwitchBeforeAnyWrite) {
    ASSERT_NO_FATAL_FAILURE(populate());
    auto core = open_default();
    ASSERT_TRUE(core);
    const auto sealed = data() / crypto::DpapiStore::file_name(accounts(*core).at("a@example.org"));
    // The file exists but can't be unsealed. Unlike the missing file of c, which a switch passes
    // over, this must stop it, or the secret would be lost without a word.
    std::ofstream(sealed, std::ios::binary | std::ios::trunc) << "damaged";
    // Taken after the damage, so the comparison covers the switch alone.
    const auto before = snapshot(data());
    auto result = set(core, kFirst);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("密钥层: dpapi: ")) << result.error();
    EXPECT_EQ(snapshot(data()), before);
    EXPECT_EQ(core->current_keystore_kind(), kKeystoreDpapi);
}

// Every file operation of each switch fails in turn: once as an error the
// command reports (the running core must still read every secret), once as
// a crash (nothing after it reaches the disk). Either way the folder must
// reopen in the old or the new mode with every secret.
TEST_F(CredentialSwitch, EveryFailedWriteLeavesAFolderThatOpens) {
    ASSERT_NO_FATAL_FAILURE(populate());
    // Each round starts from one of these saved copies, so whatever a failed switch leaves behind
    // can't affect the next round.
    const auto pristine = home.path() / "pristine-default";
    const auto portable = home.path() / "pristine-portable";
    fs::copy(data(), pristine, fs::copy_options::recursive);
    {
        // The inner scope closes the core before the folder is copied.
        auto core = open_default();
        ASSERT_TRUE(core);
        ASSERT_TRUE(set(core, kFirst));
    }
    fs::copy(data(), portable, fs::copy_options::recursive);

    enum class Op { Set, Change, Remove };
    // start points to the saved folder a round begins with, and old_kind is the kind of store in
    // force there.
    struct Direction {
        const char* name;
        Op op;
        const fs::path* start;
        const char* old_kind;
    };
    const Direction directions[] = {
        {"set", Op::Set, &pristine, kKeystoreDpapi},
        {"change", Op::Change, &portable, kKeystorePortable},
        {"remove", Op::Remove, &portable, kKeystorePortable},
    };
    for (const auto& d : directions) {
        for (bool crash : {false, true}) {
            // Has no end of its own: fail_at rises until a switch finishes without meeting its
            // fault. A switch of five operations fails in rounds 0 to 4 and ends the loop in round
            // 5, so the test needs no count of the writes and follows when that number changes.
            for (int fail_at = 0;; ++fail_at) {
                SCOPED_TRACE(std::string(d.name) + (crash ? " crash at " : " error at ") +
                             std::to_string(fail_at));
                fs::remove_all(data());
                fs::copy(*d.start, data(), fs::copy_options::recursive);
                FaultyWriter writer(fail_at, crash);
                SwitchResult result;
                {
                    auto core = d.op == Op::Set ? open_default() : *open_portable(kFirst);
                    ASSERT_TRUE(core);
                    // Set and change both lead to kSecond, while the portable start folder opens
                    // with kFirst. That is why the reopening below offers both.
                    result = d.op == Op::Set      ? set(core, kSecond, &writer)
                             : d.op == Op::Change ? change(core, kFirst, kSecond, &writer)
                                                  : remove(core, kFirst, &writer);
                    // A round whose fault was met may still answer success; then the reopened
                    // folder decides. After a crash the running core is not asked for its secrets,
                    // as a real one would be gone.
                    if (!result && !crash) {
                        // Whatever failed, the running core still has every
                        // secret, in the old mode or (when only the record
                        // of the mode failed) the new one.
                        expect_secrets(*core);
                    }
                    // The prefix tells how far the switch came: with this one it did not take
                    // effect, so the core must still report its old kind.
                    if (!result && result.error().starts_with("密钥层: ")) {
                        EXPECT_EQ(core->current_keystore_kind(), d.old_kind);
                    } else if (!result) {
                        // Only the record of the mode failed: the switch
                        // itself has taken effect.
                        EXPECT_TRUE(result.error().starts_with("ui-config.json: "))
                            << result.error();
                        EXPECT_NE(core->current_keystore_kind(), d.old_kind);
                    }
                }
                // The core that ran the switch is closed by now, so this sees what a next start
                // would find on disk.
                auto core = reopen({kFirst, kSecond});
                ASSERT_TRUE(core);
                expect_secrets(*core);
                // Whatever stage the fault hit, the staged secrets and the temporary settings file
                // must be gone once the folder has been reopened.
                EXPECT_FALSE(fs::exists(data() / kStagedSecretsFileName));
                EXPECT_FALSE(fs::exists(data() / "ui-config.json.tmp"));
                const auto mode = read_cred_mode(data());
                if (core->current_keystore_kind() == kKeystorePortable) {
                    EXPECT_EQ(mode, "portable");
                } else {
                    // The default mode needs no record.
                    EXPECT_NE(mode, "portable");
                }
                // The fault was not reached, so nothing excuses a failure, and all operations of
                // this direction have had their turn.
                if (!writer.triggered()) {
                    EXPECT_TRUE(result) << result.error();
                    break;
                }
                // Bounds the loop in case the fault is met in round after round; it then ends the
                // whole test.
                ASSERT_LT(fail_at, 40);
            }
        }
    }
}

TEST_F(CredentialSwitch, SecretsWrittenDuringASwitchReachTheNewStore) {
    auto core = open_default();
    ASSERT_TRUE(core);
    {
        // Held as a switch holds it: the writer waits, then writes into the
        // store in force once it is let through.
        auto hold = run(*core, core->hold_keystore());
        // Started on the runtime and answered through a future, so the test can go on while the
        // write waits.
        auto pending =
            core->runtime().spawn(add_account(core, account_config("late@example.org"), "late"));
        // A timeout is the expected result: it shows that adding an account waits for the
        // keystore. A slow machine can't fail this by mistake, since being slow also ends in a
        // timeout.
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        auto replacement = std::make_shared<crypto::EphemeralStore>();
        // Must happen before the release. Let through earlier, the writer could still find the old
        // store and the secret would end up there.
        core->replace_keystore(replacement, kKeystorePortable);
        hold.release();
        ASSERT_TRUE(pending.get());
        // Read straight from the replacement and not through the core, which proves where the
        // secret was written.
        auto got = run(*core, replacement->get(accounts(*core).at("late@example.org")));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text(), "late");
    }

    // A real switch racing an account being added: the secret survives
    // whichever comes first.
    TempDir other;
    // A separate folder, because the core above now runs on a store that its own folder knows
    // nothing of.
    auto second = open_core(other.path() / "orvan.db", other.path(), std::nullopt, sealer());
    ASSERT_TRUE(second);
    core = *second;
    // Which of the two gets the keystore first is left open. If the account does, the switch has
    // to carry its secret over; if the switch does, the secret goes into the new store. The checks
    // hold either way.
    auto adding = core->runtime().spawn(add_account(core, account_config("e@example.org"), "e-pw"));
    ASSERT_TRUE(set(core, kFirst));
    ASSERT_TRUE(adding.get());
    // Looked up while the core is still open, since the reference comes from its database.
    const auto cred_ref = accounts(*core).at("e@example.org");
    core.reset();
    auto reopened = open_core(other.path() / "orvan.db", other.path(), kFirst, nullptr);
    ASSERT_TRUE(reopened) << reopened.error().text();
    auto got = run(**reopened, (*reopened)->current_credential_store()->get(cred_ref));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text(), "e-pw");
}

TEST_F(CredentialSwitch, SettleLeavesAConsistentFolderAlone) {
    ASSERT_NO_FATAL_FAILURE(populate());
    // Writes the record first, so that the snapshot includes it and settling has nothing left to
    // correct.
    ASSERT_TRUE(set_cred_mode(data(), kCredModeDpapi));
    auto before = snapshot(data());
    EXPECT_EQ(settle_credential_mode(data()), "dpapi");
    EXPECT_EQ(snapshot(data()), before);

    // Recorded "portable" over a sealed key: the mode the file is in wins.
    ASSERT_TRUE(set_cred_mode(data(), kCredModePortable));
    EXPECT_EQ(settle_credential_mode(data()), "dpapi");
    EXPECT_EQ(read_cred_mode(data()), "dpapi");

    // The ephemeral record stands even though the folder holds a sealed key, unlike "portable"
    // just above, which the file overrules.
    ASSERT_TRUE(set_cred_mode(data(), kCredModeEphemeral));
    before = snapshot(data());
    EXPECT_EQ(settle_credential_mode(data()), "ephemeral");
    EXPECT_EQ(snapshot(data()), before);
}

TEST(UiConfig, CredModeIsSetBesideThePagesOwnSettings) {
    TempDir dir;
    // Without a settings file there is no mode, which is not an error.
    EXPECT_EQ(read_cred_mode(dir.path()), std::nullopt);
    ASSERT_TRUE(set_cred_mode(dir.path(), "portable"));
    EXPECT_EQ(read_cred_mode(dir.path()), "portable");

    std::ofstream(dir.path() / "ui-config.json") << R"({"lang":"zh-TW","credMode":"dpapi","z":1})";
    ASSERT_TRUE(set_cred_mode(dir.path(), "portable"));
    // The ordered parser keeps the keys as they stand in the file, so the comparison shows the
    // order really written: sorted, with credMode ahead of lang, and the page's lang and z
    // untouched.
    auto written = nlohmann::ordered_json::parse(read_file(dir.path() / "ui-config.json"));
    EXPECT_EQ(written.dump(), R"({"credMode":"portable","lang":"zh-TW","z":1})");

    // An unfinished object, an array, a bare string and an empty file: none is a settings object.
    // Reading then finds no mode, and setting one starts from an empty object instead of failing,
    // so the result holds credMode alone.
    for (const char* damaged : {"{", "[1,2]", "\"text\"", ""}) {
        std::ofstream(dir.path() / "ui-config.json", std::ios::trunc) << damaged;
        EXPECT_EQ(read_cred_mode(dir.path()), std::nullopt) << damaged;
        ASSERT_TRUE(set_cred_mode(dir.path(), "dpapi"));
        EXPECT_EQ(read_file(dir.path() / "ui-config.json"), R"({"credMode":"dpapi"})");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "ui-config.json.tmp"));
}

} // namespace
} // namespace orvan::api
