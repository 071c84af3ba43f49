// The connection settings of a stored account reach the loopback Dovecot
// directly and through the proxy in force: tinyproxy (HTTP CONNECT) and
// microsocks (SOCKS5), both with a user name and password.

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/open.hpp"
#include "api/proxy.hpp"
#include "api/tests/live_account.hpp"
#include "protocol/imap_session.hpp"
#include "protocol/tls.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// Stores an account, reads its connection settings back and logs in to the test server with
// exactly those, once directly and once through each kind of proxy. The fixture owns a temporary
// core, and set_proxy changes the setting that later calls of imap_settings_for_account pick up,
// so the steps of the test build on each other. Outcomes are passed as plain text, "ok" or the
// error's wording.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SettingsLive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        auto templ = (fs::temp_directory_path() / "orvan-live-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
    }
    // The core goes first because it uses the directory. The extra trust anchors are kept outside
    // the fixture, so they are cleared for the tests that follow.
    void TearDown() override {
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        protocol::testing::clear_extra_trust_anchors();
    }
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    // A failure is recorded and answered with 0, so the caller carries on with an id that stands
    // for no account.
    std::int64_t add_account_for(const std::string& user, const std::string& password) {
        auto cfg = testing::live_account_config(user);
        auto id = run(add_account(core_, cfg, password));
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : 0;
    }
    // Connects and logs in with exactly what the settings say.
    std::string login_with_settings(std::int64_t id) {
        auto settings = run(imap_settings_for_account(*core_, id));
        if (!settings)
            return settings.error().text();
        // The coroutine lambda captures settings by reference. That holds because run blocks until
        // the coroutine has finished, while the lambda object and settings are both still alive.
        return run([&]() -> asio::awaitable<std::string> {
            protocol::ImapSession session(protocol::ImapConfig{
                .host = settings->host,
                .port = settings->port,
                .security = settings->security,
                .connect_timeout = std::nullopt,
                .proxy = settings->proxy,
            });
            auto caps = co_await session.connect();
            if (!caps)
                co_return caps.error().text();
            auto login = co_await session.login(settings->user, settings->secret.text());
            if (!login)
                co_return login.error().text();
            co_return "ok";
        }());
    }
    std::string set_proxy(ProxySetInput input) {
        auto set = run(proxy_config_set(core_, std::move(input)));
        return set ? *set : set.error().text();
    }

    fs::path dir_;
    std::shared_ptr<AppCore> core_;
};

// The direct login comes first and proves the account itself works, so a later failure can be put
// down to the proxy.
TEST_F(SettingsLive, DirectAndThroughEachProxy) {
    const auto id = add_account_for(test_env("IMAP_USER"), test_env("IMAP_PASSWORD"));
    EXPECT_EQ(login_with_settings(id), "ok");

    set_proxy({"custom", "http", test_env("HTTP_PROXY_HOST"), test_env_port("HTTP_PROXY_PORT"),
               test_env("HTTP_PROXY_USER"), test_env("HTTP_PROXY_PASSWORD")});
    auto settings = run(imap_settings_for_account(*core_, id));
    // A login that went around the proxy would also answer "ok", so the settings are checked for
    // the proxy and its kind before the login.
    ASSERT_TRUE(settings && settings->proxy);
    EXPECT_EQ(settings->proxy->kind, protocol::ProxyKind::Http);
    EXPECT_EQ(login_with_settings(id), "ok");

    set_proxy({"custom", "socks5", test_env("SOCKS_HOST"), test_env_port("SOCKS_PORT"),
               test_env("SOCKS_USER"), test_env("SOCKS_PASSWORD")});
    settings = run(imap_settings_for_account(*core_, id));
    ASSERT_TRUE(settings && settings->proxy);
    EXPECT_EQ(settings->proxy->kind, protocol::ProxyKind::Socks5);
    EXPECT_EQ(login_with_settings(id), "ok");

    // A wrong proxy password: the connection goes nowhere else.
    set_proxy({"custom", "socks5", test_env("SOCKS_HOST"), test_env_port("SOCKS_PORT"),
               test_env("SOCKS_USER"), "wrong"});
    // Falling back to a direct connection would succeed, as the first login did, so anything but
    // "ok" shows there was no fallback.
    EXPECT_NE(login_with_settings(id), "ok");
}

} // namespace
} // namespace orvan::api
