// The unlock window's commands and the master-password commands through the
// dispatcher, on real data folders: what the pages are told, what the
// start-up log records, which windows close and open, and the texts of
// every refusal.

#include "api/accounts.hpp"
#include "api/master_password.hpp"
#include "api/open.hpp"
#include "api/ui_config.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "commands/unlock_commands.hpp"
#include "crypto/secrets_file.hpp"
#include "platform/sealer/user_sealer.hpp"
#include "shell/recording_shell.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::RecordingShell;

constexpr crypto::KdfParams kCheapKdf{64, 1, 1};
// Ends in a character outside ASCII and has a space inside, so it also shows that the text reaches
// the key derivation unchanged through the JSON arguments.
constexpr const char* kPassword = "first pass 一";

// Owns a new folder for one test and removes it with all its content afterwards. mkdtemp writes
// the generated name over the X's, so it needs the string's own writable buffer. Removal errors go
// into an error code because a destructor must not throw.
class TempDir {
public:
    TempDir() {
        auto templ = (fs::temp_directory_path() / "orvan-unlock-XXXXXX").string();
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

// A file that cannot be opened reads as empty text, so callers that must tell missing from empty
// check for existence themselves.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Answers as scripted; a throw stands for a task that did not complete.
class ScriptedPresence final : public platform::PresenceVerifier {
public:
    enum class Answer { Verified, NotVerified, Throws };
    explicit ScriptedPresence(Answer answer) : answer_(answer) {}
    bool available() override {
        if (answer_ == Answer::Throws)
            throw std::runtime_error("probe crashed");
        return true;
    }
    std::expected<bool, std::string> verify(std::string_view prompt) override {
        EXPECT_EQ(prompt, "解锁 Orvan 沃文");
        if (answer_ == Answer::Throws)
            throw std::runtime_error("verify crashed");
        // A failed check is an ordinary false, not an error value; the error side of the result is
        // not used by this script.
        return answer_ == Answer::Verified;
    }

private:
    Answer answer_;
};

// Holds one simulated installation: a home folder with the data folder and the user's key side by
// side, a recording shell and the state. The folder and the shell are declared before the state
// because it is built from both. Tests prepare the data folder through the api directly, then act
// through the dispatcher.
class UnlockCommands : public ::testing::Test {
protected:
    UnlockCommands() {
        shell->add_window("unlock");
        // The commands get their sealer from here, over the same key file that open_default()
        // uses. A store prepared by a test can therefore be opened by a command later.
        state.set_sealer_source(
            [this]() -> std::expected<std::shared_ptr<const crypto::DpapiProtector>, std::string> {
                return sealer();
            });
    }

    fs::path data() const { return home.path() / "data"; }

    // Makes a new sealer on each call, but always over the same key file, so what one sealed
    // another can open. The secret service is switched off to keep the key inside the test's
    // folder. A null pointer means it could not be created.
    std::shared_ptr<const crypto::DpapiProtector> sealer() const {
        platform::UserSealerOptions options;
        options.key_file = home.path() / "user.key";
        options.try_secret_service = false;
        auto made = platform::UserSealer::create(options);
        if (!made)
            return nullptr;
        return std::shared_ptr<const crypto::DpapiProtector>(std::move(*made));
    }

    // Opens or creates the store without a password, so its key is sealed for the user. The caller
    // owns the returned core; tests that want a command to open the store themselves reset it
    // first.
    std::shared_ptr<api::AppCore> open_default() {
        auto core = api::open_core(data() / "orvan.db", data(), std::nullopt, sealer());
        EXPECT_TRUE(core) << core.error().text();
        return core ? *core : nullptr;
    }

    // A folder in the portable mode, as a switch leaves it, with one account.
    void make_portable_folder() {
        // The asserts return from this function only, which is why the caller wraps it in
        // ASSERT_NO_FATAL_FAILURE. The core is local, so this function's hold on the store ends
        // when it returns.
        auto core = open_default();
        ASSERT_TRUE(core);
        api::AccountConfigDto cfg;
        cfg.provider = "imap";
        cfg.auth_type = "password";
        cfg.email = "a@example.org";
        cfg.imap_host = cfg.smtp_host = "127.0.0.1";
        cfg.imap_port = 993;
        cfg.smtp_port = 465;
        cfg.imap_security = cfg.smtp_security = "tls";
        // The account is added before the switch, so there is a stored credential when the folder
        // changes to the master password.
        ASSERT_TRUE(core->runtime().block_on(api::add_account(core, cfg, "secret-A")));
        auto set = core->runtime().block_on(api::master_password_set(
            core, SecretBytes::from_text(kPassword), api::SwitchOptions{kCheapKdf, nullptr}));
        ASSERT_TRUE(set) << set.error();
    }

    // The key derivation is deliberately slow: a longer wait than other calls.
    ReplyOutcome call(const std::string& name, const std::string& json = "{}") {
        return testing::call_text_and_wait(state, name, json, "unlock", 120s);
    }
    ReplyOutcome unlock(const std::string& password, bool remember = false) {
        nlohmann::json args{{"password", password}, {"remember", remember}};
        return call("unlock_app", args.dump());
    }

    std::vector<std::string> boot_stages() const {
        std::vector<std::string> out;
        // The payload is kept as JSON text, so a stage appears with its quotes, as in
        // kOpenedStages.
        for (const auto& e : shell->events())
            if (e.name == "boot-stage")
                out.push_back(e.json);
        return out;
    }
    // The stages of "boot-log.csv", without their times.
    std::vector<std::string> boot_markers() const {
        std::vector<std::string> out;
        std::istringstream lines(slurp(data() / "boot-log.csv"));
        // Cuts each line after its first comma; "123,unlock_ok" gives "unlock_ok". Without a log
        // file there are no lines and the list is empty.
        for (std::string line; std::getline(lines, line);)
            out.push_back(line.substr(line.find(',') + 1));
        return out;
    }

    TempDir home;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    AppState state{home.path() / "data", shell};
};

const std::vector<std::string> kOpenedStages = {R"("db_opened")", R"("migration_done")"};

TEST_F(UnlockCommands, TheMasterPasswordOpensTheStoreOnceAndShowsTheMainWindow) {
    ASSERT_NO_FATAL_FAILURE(make_portable_folder());
    const auto secrets_before = slurp(data() / "secrets.enc");

    auto wrong = unlock("wrong password");
    // A wrong password must leave no trace: no core, no stage told to the window, no log file, and
    // the secrets file and recorded mode as they were.
    EXPECT_EQ(wrong.text, "主密码错误或数据损坏: 密钥层: aead: 密文校验失败或已篡改");
    EXPECT_FALSE(state.core_slot().get());
    EXPECT_TRUE(boot_stages().empty());
    EXPECT_FALSE(fs::exists(data() / "boot-log.csv"));
    EXPECT_EQ(slurp(data() / "secrets.enc"), secrets_before);
    EXPECT_EQ(api::read_cred_mode(data()), "portable");

    // Presence alone never opens the store.
    state.set_presence_verifier(
        std::make_shared<ScriptedPresence>(ScriptedPresence::Answer::Verified));
    // The user is verified, but the store's key depends on the password, so the answer asks for it
    // and the slot stays empty.
    EXPECT_EQ(call("hello_unlock").text, kHelloNeedsPasswordText);
    EXPECT_FALSE(state.core_slot().get());

    // Blanks around the password are not part of it.
    auto opened = unlock(std::string(" ") + kPassword + "\u3000", true);
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(opened.text, "null");
    auto core = state.core_slot().get();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->current_keystore_kind(), api::kKeystorePortable);
    EXPECT_EQ(boot_stages(), kOpenedStages);
    // The log's two markers show the order: the store is opened first, then the main window is
    // built.
    EXPECT_EQ(boot_markers(), (std::vector<std::string>{"unlock_ok", "main_built"}));
    EXPECT_EQ(shell->closed_windows(), std::vector<std::string>{"unlock"});
    EXPECT_EQ(shell->main_windows_built(), 1);
    EXPECT_EQ(call("master_password_mode").text, R"("portable-master-password")");

    // Once open, any password is answered with null and nothing happens.
    EXPECT_EQ(unlock("wrong password").text, "null");
    // The same core as before, not a second one opened over the same store, and no stage is
    // reported again.
    EXPECT_EQ(state.core_slot().get(), core);
    EXPECT_EQ(boot_stages().size(), 2u);

    // Presence after the unlock only brings the main window up.
    EXPECT_EQ(call("hello_unlock").text, "null");
    // The shell counts a second request for the main window, while stages and log markers stay at
    // two: those belong to opening the store.
    EXPECT_EQ(shell->main_windows_built(), 2);
    EXPECT_EQ(boot_stages().size(), 2u);
    EXPECT_EQ(boot_markers().size(), 2u);
}

TEST_F(UnlockCommands, ASealedKeyUnderThePortableRecordFallsBackAndRewritesTheMode) {
    // Creates a store with a sealed key and lets go of it. The next line then records the portable
    // mode, so the record and the actual key disagree.
    open_default().reset();
    ASSERT_TRUE(api::set_cred_mode(data(), "portable"));
    auto opened = unlock("any password");
    ASSERT_TRUE(opened.ok) << opened.text;
    // The key's real form decides: the sealed key opens the store although the password was never
    // set, and the record is corrected to dpapi so that it matches again.
    EXPECT_EQ(state.core_slot().get()->current_keystore_kind(), api::kKeystoreDpapi);
    EXPECT_EQ(api::read_cred_mode(data()), "dpapi");
    EXPECT_EQ(boot_markers(), (std::vector<std::string>{"unlock_ok", "main_built"}));
}

TEST_F(UnlockCommands, AFirstStartCreatesTheStoreOnlyForAUsablePassword) {
    // 1,048,576 bytes, far above the limit of 4096, and therefore refused for its length rather
    // than tried.
    const std::string long_password(1 << 20, 'x');
    struct Case {
        std::string password;
        const char* answer;
    };
    // The length is counted after trimming: "  abcde  " has 9 characters, but the 5 that remain
    // are below the minimum of 6. Blanks alone count as an empty password.
    const Case refused[] = {
        {"", "配置缺失或非法: 主密码至少 6 个字符"},
        {" \t\u3000 ", "配置缺失或非法: 主密码至少 6 个字符"},
        {"  abcde  ", "配置缺失或非法: 主密码至少 6 个字符"},
        {long_password, "配置缺失或非法: 主密码过长（最多 4096 字节）"},
    };
    for (const auto& c : refused) {
        // Failures are labelled with the password's size, since printing the long one would flood
        // the output. No refusal may create a file or fill the slot; otherwise the next row would
        // no longer be a first start.
        EXPECT_EQ(unlock(c.password).text, c.answer) << c.password.size();
        EXPECT_FALSE(fs::exists(data() / "secrets.enc"));
        EXPECT_FALSE(fs::exists(data() / "orvan.db"));
        EXPECT_FALSE(state.core_slot().get());
    }
    // Six characters, exactly the minimum, though 18 bytes in UTF-8.
    auto opened = unlock("六个中文字符");
    ASSERT_TRUE(opened.ok) << opened.text;
    auto file = crypto::read_secrets_file(data() / "secrets.enc");
    ASSERT_TRUE(file);
    // The kind read back from the file shows that the new store's key is wrapped under the
    // password and not sealed for the user.
    EXPECT_EQ(file->wrap_kind, crypto::WrapKind::Kek);
}

TEST_F(UnlockCommands, AMainWindowThatCannotBeBuiltLeavesTheStoreOpen) {
    open_default().reset();
    // The unlock gets as far as opening the store and writing unlock_ok, then fails at the window,
    // so main_built is missing. The core stays in the slot and a later attempt need not open the
    // store again.
    shell->fail_main_window("no display");
    EXPECT_EQ(unlock("any password").text, "主窗创建失败: no display");
    EXPECT_TRUE(state.core_slot().get());
    EXPECT_EQ(boot_markers(), std::vector<std::string>{"unlock_ok"});
    // Without a verifier the command stops before it looks at the window. With one, and with the
    // store already open, it goes on to the window and meets the same failure.
    EXPECT_EQ(call("hello_unlock").text, "Windows Hello 当前不可用（未配置或设备不支持）");
    state.set_presence_verifier(
        std::make_shared<ScriptedPresence>(ScriptedPresence::Answer::Verified));
    EXPECT_EQ(call("hello_unlock").text, "主窗创建失败: no display");
}

TEST_F(UnlockCommands, PresenceAnswers) {
    // No verifier is set yet: the probe answers false as a normal result, while the unlock is
    // refused as unavailable.
    EXPECT_EQ(call("hello_probe").text, "false");
    EXPECT_EQ(call("hello_unlock").text, "Windows Hello 当前不可用（未配置或设备不支持）");
    using Answer = ScriptedPresence::Answer;
    struct Case {
        Answer answer;
        const char* probe;
        const char* unlock;
    };
    // Even a verified user only gets the request for the password here, because no core is open.
    // An exception in the verifier becomes a reply that carries its text and does not escape the
    // command.
    const Case cases[] = {
        {Answer::Verified, "true", kHelloNeedsPasswordText.data()},
        {Answer::NotVerified, "true", "Windows Hello 验证未通过"},
        {Answer::Throws, "Hello 探测任务失败: probe crashed", "Hello 任务失败: verify crashed"},
    };
    for (const auto& c : cases) {
        state.set_presence_verifier(std::make_shared<ScriptedPresence>(c.answer));
        EXPECT_EQ(call("hello_probe").text, c.probe);
        EXPECT_EQ(call("hello_unlock").text, c.unlock);
    }
    // None of the answers opens the store, builds a window or sends an event.
    EXPECT_FALSE(state.core_slot().get());
    EXPECT_EQ(shell->main_windows_built(), 0);
    EXPECT_TRUE(shell->events().empty());
}

TEST_F(UnlockCommands, MasterPasswordCommandsSwitchTheRunningCore) {
    EXPECT_EQ(call("master_password_mode").text, "应用核心尚未就绪（主密码解锁前不可用）");
    EXPECT_EQ(call("master_password_set", R"({"newPassword":"abcdef"})").text,
              "应用核心尚未就绪（主密码解锁前不可用）");
    // Puts an open core straight into the slot, without unlock_app, so the commands below start
    // from a store with a sealed key.
    ASSERT_TRUE(state.core_slot().offer(open_default()));
    EXPECT_EQ(call("master_password_mode").text, R"("windows-dpapi")");
    // The same trimming and minimum as at the first start: five characters remain. The mode is
    // still windows-dpapi after this refusal.
    EXPECT_EQ(call("master_password_set", R"({"newPassword":" abcde "})").text,
              "配置缺失或非法: 主密码至少 6 个字符");
    EXPECT_EQ(call("master_password_set", R"({"newPassword":"六个中文字符"})").text, "null");
    // The running core reports the new mode at once, without being reopened, and the file records
    // it in its own wording, "portable".
    EXPECT_EQ(call("master_password_mode").text, R"("portable-master-password")");
    EXPECT_EQ(api::read_cred_mode(data()), "portable");
    EXPECT_EQ(call("master_password_change",
                   R"({"oldPassword":"wrong password","newPassword":"second pass"})")
                  .text,
              "密钥层: 主密码错误");
    EXPECT_EQ(call("master_password_change",
                   R"({"oldPassword":"六个中文字符","newPassword":"second pass"})")
                  .text,
              "null");
    // The password from before the change is refused, which shows that the change took effect and
    // did not merely add a second password.
    EXPECT_EQ(call("master_password_remove", R"({"password":"六个中文字符"})").text,
              "密钥层: 主密码错误");
    EXPECT_EQ(call("master_password_remove", R"({"password":"second pass"})").text, "null");
    EXPECT_EQ(call("master_password_mode").text, R"("windows-dpapi")");
    // Removing the password returns both the core and the recorded mode to where they began.
    EXPECT_EQ(api::read_cred_mode(data()), "dpapi");
}

} // namespace
} // namespace orvan::commands
