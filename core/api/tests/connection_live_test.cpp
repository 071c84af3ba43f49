// Connection tests, the change of an account's secret and the proxy test
// against the loopback Dovecot and SMTP server, directly and through
// tinyproxy (HTTP CONNECT) and microsocks (SOCKS5), and against a local
// server that accepts and never says a word.

#include "api/accounts.hpp"
#include "api/connection_tests.hpp"
#include "api/core.hpp"
#include "api/open.hpp"
#include "api/proxy.hpp"
#include "api/proxy_probe.hpp"
#include "api/tests/live_account.hpp"
#include "crypto/credential_store.hpp"
#include "protocol/tls.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// The open is not checked: a path that cannot be read gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Accepts connections on a loopback port and never sends a byte; tells
// whether the other side has closed each of them.
class SilentServer {
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads the number back.
    // The accept thread starts last, once the listening descriptor and the port are set.
    SilentServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        // getsockname takes the buffer size in and writes the used size back, so it needs a
        // variable where bind could take a plain sizeof.
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    // The join must come before the closes: until it returns, the accept thread may still poll the
    // listening descriptor or append to accepted_. After it, one thread is left and the list can
    // be walked without the lock. The thread sees the flag at its next turn, about 50 ms later at
    // most when idle.
    ~SilentServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
        for (int fd : accepted_)
            ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    // Counts connections taken off the listen queue so far. A client's connect can succeed in the
    // kernel a moment before accept_loop adds it here, so the count is meant to be read after the
    // client has had time to fail.
    std::size_t accepted() {
        std::lock_guard lock(mutex_);
        return accepted_.size();
    }
    // True once every accepted connection has been closed by the client,
    // false when one is still open after `limit`.
    bool all_closed_within(std::chrono::milliseconds limit) {
        // The deadline is checked once per round, and a round polls each open descriptor for up to
        // 20 ms, so the answer can come later than the limit by about one round.
        const auto until = std::chrono::steady_clock::now() + limit;
        std::vector<int> open;
        {
            // Works on a copy so that the lock is not held while polling. Connections accepted
            // after this point are not looked at, and an empty copy gives true at once, which is
            // why some tests check accepted() first.
            std::lock_guard lock(mutex_);
            open = accepted_;
        }
        while (!open.empty()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::vector<int> still;
            for (int fd : open) {
                pollfd p{fd, POLLIN, 0};
                // A timeout or a poll error counts as still open. End of stream makes the
                // descriptor readable, so a closed connection gets past this line to the recv
                // below.
                if (::poll(&p, 1, 20) <= 0) {
                    still.push_back(fd);
                    continue;
                }
                // More than 4096 waiting bytes simply take further rounds: each recv that returns
                // data, or an error, puts the descriptor back on the list until a read returns 0.
                char buf[4096];
                // Whatever the client sent (a TLS hello) is read away; 0 is
                // the end of its stream.
                if (::recv(fd, buf, sizeof buf, 0) != 0)
                    still.push_back(fd);
            }
            open.swap(still);
        }
        return true;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 50 ms timeout is what lets the loop look at stop_ again when no client comes; a
            // blocking accept would leave the destructor waiting in join.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                // The lock covers only the append, because the test thread reads the list through
                // accepted() and all_closed_within() while this loop runs.
                std::lock_guard lock(mutex_);
                accepted_.push_back(fd);
            }
        }
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor on the test thread and read by the accept thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    // Guarded by mutex_ while the accept thread runs. The descriptors stay open until the
    // destructor, so a client sees no end of stream from this side and has to give up by itself.
    std::vector<int> accepted_;
    std::thread thread_;
};

// A loopback port nobody listens on.
std::uint16_t closed_port() {
    // The socket is bound, which makes the kernel choose a free port, but listen is not called
    // before it is closed. A connect to that number is then refused, as long as no other process
    // takes the port in the meantime.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class ConnectionLive : public ::testing::Test {
protected:
    // Runs before each test, so each one starts with a new directory, a new core and the proxy
    // target pointing at Dovecot. Writing the variable here again also undoes a test that replaced
    // it. A failed ASSERT makes googletest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        // The proxy test's fallback server is the test Dovecot, never a
        // server outside this machine.
        ::setenv(kProxyTestTargetEnv,
                 (test_env("IMAP_HOST") + ":" + test_env("IMAPS_PORT")).c_str(), 1);
        // mkdtemp replaces the six X characters inside this string's own buffer, so the string
        // must be a writable variable and not a temporary.
        auto templ = (fs::temp_directory_path() / "orvan-conn-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
    }
    // The fixture lets go of the core before its directory is removed. The error_code overload
    // keeps a failed removal from throwing, and clearing the anchors keeps the test CA from
    // staying trusted in later tests.
    void TearDown() override {
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        protocol::testing::clear_extra_trust_anchors();
    }
    // Waits on the test thread until the coroutine has finished, so the steps of a test happen
    // strictly one after the other.
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }

    // Both servers over implicit TLS, as one user of both.
    ConnTestSettings tls_settings(const std::string& user) {
        ConnTestSettings s;
        s.auth_type = store::AuthType::Password;
        s.email = user;
        s.imap_host = test_env("IMAP_HOST");
        s.imap_port = test_env_port("IMAPS_PORT");
        s.imap_security = protocol::Security::Tls;
        s.smtp_host = test_env("SMTP_HOST");
        s.smtp_port = test_env_port("SMTPS_PORT");
        s.smtp_security = protocol::Security::Tls;
        return s;
    }
    // Two levels of failure meet here. An error in the outer result means the test as a whole was
    // refused, and is reported as a test failure; a failed login or connection arrives inside a
    // good result, as imap_ok or smtp_ok being false. Tests that expect the outer error call
    // run_connection_test themselves.
    ConnTestResult test(ConnTestSettings s, const std::string& secret, ConnTestLimits limits = {}) {
        auto r =
            run(run_connection_test(*core_, std::move(s), SecretBytes::from_text(secret), limits));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : ConnTestResult{};
    }
    // The setting stays in the core until the next call, so a loop over proxies must call this in
    // every round. The ASSERT leaves only this helper: the calling test goes on with the failure
    // recorded.
    void set_proxy(ProxySetInput input) {
        auto set = run(proxy_config_set(core_, std::move(input)));
        ASSERT_TRUE(set) << set.error().text();
    }
    ProxySetInput http_proxy(std::string password) {
        return {"custom",
                "http",
                test_env("HTTP_PROXY_HOST"),
                test_env_port("HTTP_PROXY_PORT"),
                test_env("HTTP_PROXY_USER"),
                std::move(password)};
    }
    ProxySetInput socks_proxy(std::string password) {
        return {"custom",
                "socks5",
                test_env("SOCKS_HOST"),
                test_env_port("SOCKS_PORT"),
                test_env("SOCKS_USER"),
                std::move(password)};
    }
    std::string http_path() {
        return "经 http " + test_env("HTTP_PROXY_HOST") + ":" + test_env("HTTP_PROXY_PORT") +
               "+auth";
    }
    std::string socks_path() {
        return "经 socks5 " + test_env("SOCKS_HOST") + ":" + test_env("SOCKS_PORT") + "+auth";
    }

    std::int64_t add_account_for(const std::string& user, const std::string& password,
                                 bool with_smtp = true) {
        // The account is stored without trying the password, which lets a test begin with a secret
        // the servers would refuse. On failure the result is 0, after the error has been recorded.
        auto cfg = testing::live_account_config(user);
        // Drops the host and the port but leaves the rest of the configuration, so the account
        // exists and only its SMTP settings are incomplete.
        if (!with_smtp) {
            cfg.smtp_host.reset();
            cfg.smtp_port.reset();
        }
        auto id = run(add_account(core_, cfg, password));
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : 0;
    }
    // The secret the credential store holds for the account.
    std::string stored_secret(std::int64_t id) {
        // Reads the secret back through the settings built for an IMAP login. If that fails, the
        // error text is returned in its place, so a comparison with the expected secret fails and
        // shows the reason.
        auto settings = run(imap_settings_for_account(*core_, id));
        if (!settings)
            return settings.error().text();
        return std::string(settings->secret.text());
    }
    // Folds both outcomes into one string: "ok", or the error, which is already text here and
    // needs no text() call.
    std::string update_secret(std::int64_t id, std::string secret, ConnTestLimits limits = {}) {
        auto done = run(update_account_secret(core_, id, std::move(secret), limits));
        return done ? "ok" : done.error();
    }
    // A probe that fails to connect still yields JSON, with "ok" false and the reason in "detail".
    // An error in place of the JSON means the probe could not be started, and counts as a test
    // failure here.
    nlohmann::json proxy_test(ProxyProbeLimits limits = {}) {
        auto text = run(proxy_config_test(core_, limits));
        EXPECT_TRUE(text) << text.error().text();
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }

    fs::path dir_;
    std::shared_ptr<AppCore> core_;
};

TEST_F(ConnectionLive, DirectAndThroughEachProxy) {
    const auto user = test_env("IMAP_USER");
    const auto password = test_env("IMAP_PASSWORD");
    struct Case {
        const char* name;
        // Empty stands for the direct connection; the loop turns it into a setting of mode "none".
        std::optional<ProxySetInput> proxy;
        std::string path;
    };
    const std::vector<Case> cases{
        {"direct", std::nullopt, "直连"},
        {"http", http_proxy(test_env("HTTP_PROXY_PASSWORD")), http_path()},
        {"socks5", socks_proxy(test_env("SOCKS_PASSWORD")), socks_path()},
    };
    for (const auto& c : cases) {
        // Mode "none" has to be set explicitly, since a proxy from an earlier round would
        // otherwise remain in force.
        set_proxy(c.proxy ? *c.proxy : ProxySetInput{"none", "", "", 0, {}, {}});
        auto ok = test(tls_settings(user), password);
        EXPECT_TRUE(ok.imap_ok && ok.smtp_ok)
            << c.name << ": " << ok.imap_detail << " | " << ok.smtp_detail;
        // On success the path stands in brackets at the end; on failure, below, it comes first,
        // followed by a colon. Both forms are compared with the same path text.
        EXPECT_EQ(ok.imap_detail, "IMAP 连接与登录成功（" + c.path + "）") << c.name;
        EXPECT_EQ(ok.smtp_detail, "SMTP 连接与认证成功（" + c.path + "）") << c.name;

        // The proxy's own credentials are still right here, so the connection gets through and the
        // refusal comes from the login at each mail server.
        auto wrong = test(tls_settings(user), "not-the-password");
        EXPECT_FALSE(wrong.imap_ok) << c.name;
        EXPECT_FALSE(wrong.smtp_ok) << c.name;
        EXPECT_TRUE(wrong.imap_detail.starts_with(c.path + "：认证失败: ")) << wrong.imap_detail;
        EXPECT_TRUE(wrong.smtp_detail.starts_with(c.path + "：认证失败: ")) << wrong.smtp_detail;
    }
}

TEST_F(ConnectionLive, StarttlsOnBothServers) {
    // Starts from the implicit TLS settings and changes only ports and security, so user and hosts
    // stay the same.
    auto s = tls_settings(test_env("IMAP_USER"));
    s.imap_port = test_env_port("IMAP_PORT");
    s.imap_security = protocol::Security::Starttls;
    s.smtp_port = test_env_port("SMTP_STARTTLS_PORT");
    s.smtp_security = protocol::Security::Starttls;
    auto r = test(s, test_env("IMAP_PASSWORD"));
    EXPECT_TRUE(r.imap_ok) << r.imap_detail;
    EXPECT_TRUE(r.smtp_ok) << r.smtp_detail;
}

TEST_F(ConnectionLive, OneFailureNeverStopsTheOther) {
    // Wrong IMAP port (nobody listens), SMTP right.
    auto s = tls_settings(test_env("IMAP_USER"));
    // The connect itself is refused, so the error is of the "io" kind and not an authentication
    // failure.
    s.imap_port = closed_port();
    auto r = test(s, test_env("IMAP_PASSWORD"));
    EXPECT_FALSE(r.imap_ok);
    EXPECT_TRUE(r.imap_detail.starts_with("直连：io: ")) << r.imap_detail;
    EXPECT_TRUE(r.smtp_ok) << r.smtp_detail;

    // Missing SMTP settings: no connection, the reason named.
    s = tls_settings(test_env("IMAP_USER"));
    // The settings were rebuilt just before, which brings back the working IMAP port; this time
    // the missing host is the only fault.
    s.smtp_host.reset();
    r = test(s, test_env("IMAP_PASSWORD"));
    EXPECT_TRUE(r.imap_ok) << r.imap_detail;
    EXPECT_EQ(r.smtp_detail, "直连：SMTP host/port/security 配置缺失");
}

TEST_F(ConnectionLive, ProbesThatMissTheirDeadlineAreCancelled) {
    SilentServer silent;
    auto s = tls_settings(test_env("IMAP_USER"));
    s.imap_port = silent.port();
    s.smtp_port = silent.port();
    auto r = test(s, "pw", ConnTestLimits{std::chrono::milliseconds(700)});
    EXPECT_FALSE(r.imap_ok);
    EXPECT_FALSE(r.smtp_ok);
    // The text says 20s although this test allows 700 ms: the wording does not follow the limit
    // passed in.
    EXPECT_EQ(r.imap_detail, "直连：IMAP 连接超时（20s）：检查 host/port/SSL 与网络");
    EXPECT_EQ(r.smtp_detail, "直连：SMTP 连接超时（20s）：检查 host/port/STARTTLS 与网络");
    // Both probes reached the server, and neither connection outlives the
    // answer by more than the time its cancellation takes to run.
    EXPECT_EQ(silent.accepted(), 2u);
    EXPECT_TRUE(silent.all_closed_within(5s));
}

TEST_F(ConnectionLive, RefusingProxies) {
    const auto user = test_env("IMAP_USER");
    const auto password = test_env("IMAP_PASSWORD");
    struct Case {
        const char* name;
        ProxySetInput proxy;
        std::string path;
    };
    // Kept in a variable because the proxy setting and the expected path text must name the same
    // port.
    const std::uint16_t nobody = closed_port();
    const std::vector<Case> cases{
        {"http, wrong password", http_proxy("wrong"), http_path()},
        {"socks5, wrong password", socks_proxy("wrong"), socks_path()},
        {"socks5, nobody listening",
         {"custom", "socks5", "127.0.0.1", nobody, std::nullopt, std::nullopt},
         "经 socks5 127.0.0.1:" + std::to_string(nobody)},
    };
    // The mail password is right in each round, so the proxy alone is what makes both probes fail.
    // The third case has no credentials, and its path therefore has no "+auth".
    for (const auto& c : cases) {
        set_proxy(c.proxy);
        auto r = test(tls_settings(user), password);
        EXPECT_FALSE(r.imap_ok) << c.name;
        EXPECT_FALSE(r.smtp_ok) << c.name;
        // Only the path prefix is compared, as the reason after the colon differs between a
        // refused login and a port without a listener.
        EXPECT_TRUE(r.imap_detail.starts_with(c.path + "：")) << c.name << ": " << r.imap_detail;
        EXPECT_TRUE(r.smtp_detail.starts_with(c.path + "：")) << c.name << ": " << r.smtp_detail;

        // The proxy test takes no proxy argument; it uses the setting stored in the core by
        // set_proxy above.
        auto probe = proxy_test();
        EXPECT_EQ(probe["ok"], false) << c.name << ": " << probe.dump();
    }
}

TEST_F(ConnectionLive, UnusableProxySettingIsAnErrorBeforeAnyConnection) {
    // A kind this program does not speak, or a host with a line break, is
    // refused when it is set, and nothing of it is stored.
    const std::pair<ProxySetInput, std::string> refusals[] = {
        {{"custom", "ftp", "127.0.0.1", 21, std::nullopt, std::nullopt},
         "配置缺失或非法: 代理类型非法: ftp（应为 http 或 socks5）"},
        {{"custom", "https", "127.0.0.1", 443, "u", "p"},
         "配置缺失或非法: 代理类型非法: https（应为 http 或 socks5）"},
        {{"custom", "http", "127.0.0.1\r\nX: y", 8080, std::nullopt, std::nullopt},
         "配置缺失或非法: 自定义代理地址含换行或 NUL"},
    };
    for (const auto& [input, text] : refusals) {
        auto refused = run(proxy_config_set(core_, input));
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().text(), text);
    }
    // After three refusals the core must still hold the default configuration, and the next check
    // makes sure that no proxy file was written either.
    EXPECT_EQ(core_->current_proxy(), protocol::ProxyConfig{});
    EXPECT_FALSE(fs::exists(dir_ / kProxyFileName));

    // replace_proxy puts the value straight into the core, past the checks of proxy_config_set.
    // That is how an empty host gets in, so that both tests have to refuse it on their own.
    core_->replace_proxy(
        protocol::ProxyConfig{protocol::ProxyMode::Custom,
                              protocol::CustomProxy{protocol::ProxyKind::Http, "", 8080, {}, {}}});
    auto r = run(run_connection_test(*core_, tls_settings("x"), SecretBytes::from_text("pw")));
    // The outer result is the error here: with an unusable proxy there are no separate IMAP and
    // SMTP answers.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), format_api_error(ApiError::config("自定义代理地址为空")));
    auto probe = run(proxy_config_test(core_));
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind(), ApiError::Kind::Config);
}

TEST_F(ConnectionLive, OAuthAccounts) {
    // Over a plain connection nothing is opened at all.
    auto s = tls_settings(test_env("IMAP_USER"));
    s.auth_type = store::AuthType::OAuth2;
    // With security None on both sides, each probe must end with the refusal text for OAuth on a
    // plain connection.
    s.imap_security = protocol::Security::None;
    s.smtp_security = protocol::Security::None;
    auto r = test(s, "token");
    EXPECT_FALSE(r.imap_ok);
    EXPECT_FALSE(r.smtp_ok);
    EXPECT_EQ(r.imap_detail, "直连：OAuth 账户禁止明文 IMAP（D-16/07 §8.3）");
    EXPECT_EQ(r.smtp_detail, "直连：OAuth 账户禁止明文 SMTP（D-16/07 §5/§8.3）");

    // Over TLS the SMTP probe connects and says that the login was not
    // tried: the token is never offered as a password.
    s = tls_settings(test_env("IMAP_USER"));
    s.auth_type = store::AuthType::OAuth2;
    r = test(s, "token");
    // Success here means only that the connection was made. The IMAP half is not checked, since
    // "token" is a made-up value.
    EXPECT_TRUE(r.smtp_ok) << r.smtp_detail;
    EXPECT_EQ(r.smtp_detail,
              "SMTP 连接成功（直连）；OAuth 账户未测试 SMTP 登录（发信不支持 XOAUTH2）");
}

TEST_F(ConnectionLive, NewSecretIsStoredOnlyWhenBothLoginsPass) {
    const auto user = test_env("IMAP_USER");
    const auto password = test_env("IMAP_PASSWORD");
    const auto id = add_account_for(user, "old-secret");

    // The new secret is tried against the servers before it replaces the old one, so a refused
    // login must leave "old-secret" in the store.
    auto failed = update_secret(id, "wrong-secret");
    EXPECT_TRUE(failed.starts_with("直连：认证失败: ")) << failed;
    EXPECT_EQ(stored_secret(id), "old-secret");

    // The form's refusals: nothing is tried, nothing stored.
    EXPECT_EQ(update_secret(id, password + "\r\nA2 LOGOUT"), "secret 含换行或 NUL");
    // The refused value contains the right password followed by a line break and a second command;
    // the whole string is rejected, not cut at the break.
    EXPECT_EQ(stored_secret(id), "old-secret");

    EXPECT_EQ(update_secret(id, password), "ok");
    EXPECT_EQ(stored_secret(id), password);

    // A disabled account is tried and stored like any other.
    ASSERT_TRUE(run(delete_account(core_, id, false)));
    // Passing false to delete_account leaves the account in place, so its id can still be used
    // here.
    EXPECT_EQ(update_secret(id, password), "ok");

    // The SMTP login failing alone keeps the old secret too.
    const auto no_smtp = add_account_for(user, "old-secret", false);
    // The password is right for IMAP, so the missing SMTP settings are what stops the change. Only
    // the end of the text is compared.
    auto missing = update_secret(no_smtp, password);
    EXPECT_TRUE(missing.ends_with("SMTP host/port/security 配置缺失")) << missing;
    EXPECT_EQ(stored_secret(no_smtp), "old-secret");

    // The core is new for this test and has handed out only two ids, so this one belongs to no
    // account.
    EXPECT_EQ(update_secret(987654, password),
              format_api_error(ApiError::not_found("账户 987654")));
}

TEST_F(ConnectionLive, SecretOfASilentServerIsNotStored) {
    // Declared before the account because its port goes into the configuration. Both protocols
    // point at the same server, which answers neither.
    SilentServer silent;
    AccountConfigDto cfg;
    cfg.provider = "imap";
    cfg.auth_type = "password";
    cfg.email = "someone@example.com";
    cfg.imap_host = "127.0.0.1";
    cfg.imap_port = silent.port();
    cfg.imap_security = "tls";
    cfg.smtp_host = "127.0.0.1";
    cfg.smtp_port = silent.port();
    cfg.smtp_security = "tls";
    auto id = run(add_account(core_, cfg, "old"));
    ASSERT_TRUE(id);
    auto failed = update_secret(*id, "new", ConnTestLimits{std::chrono::milliseconds(500)});
    // Both logins run into the silent server, yet the returned text is the IMAP reason alone.
    EXPECT_EQ(failed, "直连：IMAP 连接超时（20s）：检查 host/port/SSL 与网络");
    EXPECT_EQ(stored_secret(*id), "old");
    EXPECT_TRUE(silent.all_closed_within(5s));
}

TEST_F(ConnectionLive, ProxyTestDirectAndThroughEachProxy) {
    const std::string target = test_env("IMAP_HOST") + ":" + test_env("IMAPS_PORT");
    struct Case {
        const char* name;
        std::optional<ProxySetInput> proxy;
        std::string proxy_text;
    };
    // substr counts bytes: "经" takes three in UTF-8 and the space one, so dropping 4 turns "经 http
    // host:port+auth" into "http host:port+auth". The proxy test reports the proxy in that form.
    const std::vector<Case> cases{
        {"direct", std::nullopt, "直连"},
        {"http", http_proxy(test_env("HTTP_PROXY_PASSWORD")), http_path().substr(4)},
        {"socks5", socks_proxy(test_env("SOCKS_PASSWORD")), socks_path().substr(4)},
    };
    for (const auto& c : cases) {
        set_proxy(c.proxy ? *c.proxy : ProxySetInput{"none", "", "", 0, {}, {}});
        // No account: the fallback target, which the tests point at Dovecot.
        auto r = proxy_test();
        EXPECT_EQ(r["ok"], true) << c.name << ": " << r.dump();
        EXPECT_EQ(r["proxy"], c.proxy_text) << c.name;
        EXPECT_EQ(r["target"], target) << c.name;
        EXPECT_EQ(r["tls"], true) << c.name;
        const std::string detail = r["detail"];
        // Here the path follows "经" without a space, unlike in the connection test, and the direct
        // case reads "经直连连接". The text is checked only up to the start of the greeting, as the
        // rest is the server's own wording.
        EXPECT_TRUE(detail.starts_with("经" + c.proxy_text + "连接 " + target +
                                       " 成功 — TLS 握手成功 + IMAP 问候「* OK"))
            << detail;
    }
}

TEST_F(ConnectionLive, ProxyTestTargets) {
    // An enabled account's server is the target: plain IMAP is reported as
    // such once the connection is open.
    AccountConfigDto cfg;
    // The stored account takes the place of the fallback target from SetUp, so the probe goes to
    // its plain IMAP port.
    cfg.provider = "imap";
    cfg.auth_type = "password";
    cfg.email = test_env("IMAP_USER");
    cfg.imap_host = test_env("IMAP_HOST");
    cfg.imap_port = test_env_port("IMAP_PORT");
    cfg.imap_security = "none";
    cfg.smtp_security = "none";
    auto id = run(add_account(core_, cfg, "pw"));
    ASSERT_TRUE(id);
    auto r = proxy_test();
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["tls"], false);
    EXPECT_TRUE(r["detail"].get<std::string>().ends_with("明文（探测目标未启用 TLS）"));

    // STARTTLS on the plain port: the immediate handshake meets a plain
    // greeting.
    ASSERT_TRUE(run(delete_account(core_, *id, true)));
    // The first account was deleted just above, so the probe's only candidate is the one added
    // next, with the same host and port and only the security changed.
    cfg.imap_security = "starttls";
    id = run(add_account(core_, cfg, "pw"));
    ASSERT_TRUE(id);
    r = proxy_test();
    EXPECT_EQ(r["ok"], false) << r.dump();
    // The "tls" field says that TLS was attempted, not that it succeeded: it is true although the
    // handshake failed.
    EXPECT_EQ(r["tls"], true);
    EXPECT_NE(r["detail"].get<std::string>().find("失败 — TLS 握手失败: "), std::string::npos)
        << r.dump();
}

TEST_F(ConnectionLive, ProxyTestOfASilentServerEndsOnTimeAndClosesItsSocket) {
    // This test has no account, so the probe uses the fallback target. The variable set in SetUp
    // is overwritten with this server's address before the first probe.
    SilentServer silent;
    ::setenv(kProxyTestTargetEnv, ("127.0.0.1:" + std::to_string(silent.port())).c_str(), 1);
    // The third limit bounds the whole probe and the second the TLS handshake. Here 700 ms runs
    // out before the 5 s handshake limit, so the probe's own timeout is reported; in the second
    // call below, 300 ms runs out before 10 s, and the handshake timeout is reported instead.
    auto r = proxy_test(ProxyProbeLimits{5s, 5s, std::chrono::milliseconds(700)});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["detail"],
              "经直连连接 127.0.0.1:" + std::to_string(silent.port()) + " 失败 — 探测超时（25s）");
    // Must be read before the second probe, which opens another connection to the same server.
    EXPECT_EQ(silent.accepted(), 1u);
    EXPECT_TRUE(silent.all_closed_within(5s));

    // The handshake's own bound, within the probe's.
    auto bounded = proxy_test(ProxyProbeLimits{5s, std::chrono::milliseconds(300), 10s});
    EXPECT_EQ(bounded["ok"], false);
    EXPECT_TRUE(bounded["detail"].get<std::string>().ends_with("TLS 握手失败: TLS 握手超时"))
        << bounded.dump();
}

} // namespace
} // namespace orvan::api
