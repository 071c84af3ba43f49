// The connection-test, secret and proxy-test commands as the pages call
// them: the form's refusals come before the readiness check, and nothing
// here opens a connection.

#include "api/core.hpp"
#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The state starts without a core, so a test can compare the answers before and after open_core.
// Arguments are passed as text and go through the same reader as a page's call.
class ConnectionCommands : public ::testing::Test {
protected:
    // The state is released by hand because members are destroyed only after this body has run;
    // otherwise the directory would be deleted under a live state. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~ConnectionCommands() override {
        state_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void open_core() {
        auto core = api::open_ephemeral_core(dir_);
        ASSERT_TRUE(core) << core.error().text();
        ASSERT_TRUE(state_->core_slot().offer(*core));
    }
    ReplyOutcome call(const std::string& name, const std::string& json) {
        return testing::call_text_and_wait(*state_, name, json);
    }
    // Builds a complete form in which only the parts under test vary. The port is pasted in
    // without quotes, so it arrives as a JSON number and may be out of range, such as 70000.
    static std::string input(const std::string& security, const std::string& auth_type,
                             const std::string& imap_port = "993") {
        return R"({"input":{"imapHost":"imap.example.com","imapPort":)" + imap_port +
               R"(,"smtpHost":"smtp.example.com","smtpPort":465,"security":")" + security +
               R"(","email":"a@example.com","secret":"pw","authType":")" + auth_type + R"("}})";
    }

    // mkdtemp writes the final name over the X characters in its argument, so it needs a mutable
    // string of its own.
    static fs::path make_dir() {
        auto templ = (fs::temp_directory_path() / "orvan-conncmd-XXXXXX").string();
        return ::mkdtemp(templ.data());
    }

    // Declared before the state, which is constructed from it.
    fs::path dir_ = make_dir();
    std::unique_ptr<AppState> state_ = std::make_unique<AppState>(dir_);
};

TEST_F(ConnectionCommands, RefusalsBeforeAndAfterTheCore) {
    struct Case {
        const char* name;
        std::string args;
        std::string expected;
    };
    // The order of the checks can be read from the rows. "TLS" fails, so the match is
    // case-sensitive. "ssl" with "token" has two faults and reports only security, which is
    // checked first. The fully valid form is the first test_connection row to reach the missing
    // core.
    const std::vector<Case> before{
        {"test_connection", input("TLS", "password"), "security 非法"},
        {"test_connection", input("ssl", "token"), "security 非法"},
        {"test_connection", input("tls", "token"), "auth_type 非法: token"},
        {"test_connection", input("tls", "password", "70000"), "imap_port 越界（1~65535）: 70000"},
        {"test_connection", input("tls", "password"), api::kCoreNotReadyText},
        {"update_account_secret", R"({"accountId":1,"newSecret":"x"})", api::kCoreNotReadyText},
        {"proxy_config_test", "{}", api::kCoreNotReadyText},
    };
    for (const auto& c : before) {
        auto out = call(c.name, c.args);
        EXPECT_FALSE(out.ok) << c.name << " " << c.args;
        EXPECT_EQ(out.text, c.expected) << c.name << " " << c.args;
    }

    open_core();
    // A plaintext connection for an OAuth account is an ok reply with both flags false and the
    // reason in the details, not an error, so the page can show a result for each protocol.
    auto oauth_plain = call("test_connection", input("none", "oauth2"));
    ASSERT_TRUE(oauth_plain.ok) << oauth_plain.text;
    EXPECT_EQ(oauth_plain.text,
              R"({"imapOk":false,"smtpOk":false,)"
              R"("imapDetail":"直连：OAuth 账户禁止明文 IMAP（D-16/07 §8.3）",)"
              R"("smtpDetail":"直连：OAuth 账户禁止明文 SMTP（D-16/07 §5/§8.3）"})");

    // The core is freshly opened and has no accounts, so any id would do here.
    auto missing = call("update_account_secret", R"({"accountId":41,"newSecret":"x"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, api::format_api_error(api::ApiError::not_found("账户 41")));

    // A custom proxy without a host: refused before any connection.
    state_->core_slot().get()->replace_proxy(protocol::ProxyConfig{
        protocol::ProxyMode::Custom,
        protocol::CustomProxy{protocol::ProxyKind::Http, "  ", 8080, {}, {}}});
    // The expected text is built with the program's own formatter, so the test fixes the error's
    // kind and message but not the wording of its prefix.
    const auto refused = api::format_api_error(api::ApiError::config("自定义代理地址为空"));
    auto test = call("test_connection", input("tls", "password"));
    EXPECT_FALSE(test.ok);
    EXPECT_EQ(test.text, refused);
    auto probe = call("proxy_config_test", "{}");
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.text, refused);
}

} // namespace
} // namespace orvan::commands
