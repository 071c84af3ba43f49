/*
 * Tries an account's IMAP and SMTP servers with a given secret and reports one ok flag and one
 * line of text for each. Settings come either from a checked form or from a stored account row;
 * both end up as the same settings struct, so one test routine serves both. That routine works out
 * the proxy path for each host, rules out servers that must not be contacted, then runs a probe
 * coroutine under a deadline and turns its outcome into text. The IMAP probe is finished before
 * the SMTP one starts. Replacing an account's secret is built on the same test: the new secret
 * reaches the credential store after both servers have passed.
 */
#include "api/connection_tests.hpp"

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/probe_task.hpp"
#include "api/proxy.hpp"
#include "common/text.hpp"
#include "crypto/credential_store.hpp"
#include "protocol/smtp.hpp"
#include "sync/account_settings.hpp"

#include <string_view>

namespace orvan::api {

namespace {

// What a probe task hands back: plain fields, never an std::expected, whose
// copies inside the task's optional g++ 12 wrongly warns about.
struct ProbeResult {
    bool ok = false;
    std::string error; // the ProtocolError's text when not ok
};

// Flattens a protocol outcome to plain fields. An outcome built from empty braces holds no error,
// which is how the probes below report success.
ProbeResult probe_result(const std::expected<void, protocol::ProtocolError>& outcome) {
    if (outcome)
        return ProbeResult{true, {}};
    return ProbeResult{false, protocol::format_protocol_error(outcome.error())};
}

// The words of one server's line in the answer.
struct ProbeTexts {
    const char* field; // the field name used in refusals: "imap" or "smtp"
    // Shown when the host, port or security is absent; the server is then not contacted.
    const char* missing;
    const char* oauth_plain;
    const char* timeout;
    const char* success;
};

constexpr ProbeTexts kImapTexts{
    "imap",
    "IMAP host/port/security 配置缺失",
    "OAuth 账户禁止明文 IMAP（D-16/07 §8.3）",
    "IMAP 连接超时（20s）：检查 host/port/SSL 与网络",
    "IMAP 连接与登录成功",
};

constexpr ProbeTexts kSmtpTexts{
    "smtp",
    "SMTP host/port/security 配置缺失",
    "OAuth 账户禁止明文 SMTP（D-16/07 §5/§8.3）",
    "SMTP 连接超时（20s）：检查 host/port/STARTTLS 与网络",
    "SMTP 连接与认证成功",
};

// The program sends mail with the password mechanisms only: offering an
// access token as a password fails at every server that takes the token, so
// for an OAuth account the SMTP probe stops after the connection and says so.
constexpr const char* kSmtpOAuthConnectedText = "SMTP 连接成功";
constexpr const char* kSmtpOAuthNoLoginText = "；OAuth 账户未测试 SMTP 登录（发信不支持 XOAUTH2）";

// Accepts exactly three lower-case words. Anything else gives no value, which the form check turns
// into a refusal instead of falling back to a default.
std::optional<protocol::Security> security_from_input(std::string_view text) {
    if (text == "tls")
        return protocol::Security::Tls;
    if (text == "starttls")
        return protocol::Security::Starttls;
    if (text == "none")
        return protocol::Security::None;
    return std::nullopt;
}

// A row without a stored security stays without one, so the server is later reported as not
// configured rather than probed with a guessed mode.
std::optional<protocol::Security> security_from_row(const std::optional<store::Security>& s) {
    if (!s)
        return std::nullopt;
    return protocol_security(*s);
}

// An empty form field counts as no host. This lets the missing-settings check catch it before a
// connection is tried.
std::optional<std::string> given_host(const std::string& host) {
    if (host.empty())
        return std::nullopt;
    return host;
}

// Built outside the coroutines: g++ 12 destroys aggregate temporaries made
// inside a coroutine frame twice.
ConnTestSettings settings_from_row(const store::AccountRow& row) {
    return ConnTestSettings{
        .auth_type = row.auth_type,
        .email = row.email,
        .imap_host = row.imap_host,
        .imap_port = row.imap_port,
        .imap_security = security_from_row(row.imap_security),
        .smtp_host = row.smtp_host,
        .smtp_port = row.smtp_port,
        .smtp_security = security_from_row(row.smtp_security),
    };
}

protocol::ImapConfig imap_session_config(const sync::ImapAccountConfig& config) {
    return protocol::ImapConfig{
        .host = config.host,
        .port = config.port,
        .security = config.security,
        .connect_timeout = std::nullopt,
        .proxy = config.proxy,
    };
}

// The config is taken by value so that it lives in the coroutine's own frame, whatever happens to
// the caller's variables while the probe is suspended. The first failing step decides the error
// text.
asio::awaitable<ProbeResult> imap_login_probe(sync::ImapAccountConfig config) {
    protocol::ImapSession session(imap_session_config(config));
    auto caps = co_await session.connect();
    if (!caps)
        co_return probe_result(std::unexpected(std::move(caps).error()));
    std::expected<protocol::ImapCapabilities, protocol::ProtocolError> login;
    // The same secret is sent as an access token or as a password, depending on this flag alone.
    if (config.oauth)
        login = co_await session.authenticate_xoauth2(config.user, config.secret.text());
    else
        login = co_await session.login(config.user, config.secret.text());
    if (!login) {
        session.disconnect();
        co_return probe_result(std::unexpected(std::move(login).error()));
    }
    // The result of the logout does not count: the accepted login has already answered the
    // question.
    co_await session.logout();
    co_return probe_result({});
}

// Greeting, EHLO and STARTTLS as the account sends, then QUIT: no login.
asio::awaitable<ProbeResult> smtp_connect_probe(protocol::SmtpAccountConfig config) {
    protocol::SmtpSession session;
    auto connected =
        co_await session.connect(config.host, config.port, config.security, config.proxy);
    if (!connected) {
        session.disconnect();
        co_return probe_result(std::unexpected(std::move(connected).error()));
    }
    // As with the IMAP logout, the reply to QUIT does not affect the result.
    co_await session.quit();
    co_return probe_result({});
}

asio::awaitable<ProbeResult> smtp_login_probe(protocol::SmtpAccountConfig config) {
    co_return probe_result(co_await protocol::smtp_probe(std::move(config)));
}

// Holds references only, so the settings they point into must outlive it. In the test below they
// are a by-value coroutine parameter and stay alive across every co_await.
struct ServerUnderTest {
    const ProbeTexts& texts;
    const std::optional<std::string>& host;
    const std::optional<std::int64_t>& port;
    const std::optional<protocol::Security>& security;
};

// Call this only after skip_reason has returned nothing: host, port and security are dereferenced
// without a check, and the port is narrowed to 16 bits. For example, 66529 would become 993 here.
// The secret is cloned because the caller still needs its own for the SMTP probe.
sync::ImapAccountConfig imap_probe_config(const ServerUnderTest& server,
                                          const ConnTestSettings& settings,
                                          const SecretBytes& secret,
                                          const std::optional<protocol::ProxyEndpoint>& proxy) {
    return sync::ImapAccountConfig{
        .host = *server.host,
        .port = static_cast<std::uint16_t>(*server.port),
        .security = *server.security,
        .proxy = proxy,
        .user = settings.email,
        .secret = secret.clone(),
        .oauth = settings.auth_type == store::AuthType::OAuth2,
    };
}

// Has the same precondition as the IMAP variant: skip_reason must have passed, since the optionals
// are dereferenced and the port narrowed here.
protocol::SmtpAccountConfig smtp_probe_config(const ServerUnderTest& server,
                                              const ConnTestSettings& settings,
                                              const SecretBytes& secret,
                                              const std::optional<protocol::ProxyEndpoint>& proxy) {
    return protocol::SmtpAccountConfig{
        .host = *server.host,
        .port = static_cast<std::uint16_t>(*server.port),
        .security = *server.security,
        .proxy = proxy,
        .username = settings.email,
        .secret = secret.clone(),
        .connect_timeout = std::nullopt,
    };
}

std::string failure_line(const std::string& path, std::string_view reason) {
    return path + "：" + std::string(reason);
}

std::string success_line(const char* success, const std::string& path) {
    return std::string(success) + "（" + path + "）";
}

// The reason a server is not contacted at all, or none.
std::optional<std::string> skip_reason(const ServerUnderTest& server,
                                       const ConnTestSettings& settings) {
    // Absence is tested first because the security value is dereferenced further down.
    if (!server.host || !server.port || !server.security)
        return std::string(server.texts.missing);
    // A port outside the range would wrap around to another service.
    if (auto bad = check_port_field(std::string(server.texts.field) + "_port", server.port))
        return bad;
    // An OAuth account is refused on an unencrypted connection, so its access token is not sent in
    // the clear. This applies to SMTP too, although that probe does not log in for OAuth.
    if (settings.auth_type == store::AuthType::OAuth2 &&
        *server.security == protocol::Security::None)
        return std::string(server.texts.oauth_plain);
    return std::nullopt;
}

struct Line {
    bool ok = false;
    std::string detail;
};

// The order of the tests matters: the value is read only once a timeout and a failed task have
// been ruled out. The success text is passed in ready-made because SMTP has two variants of it.
Line line_of(const ProbeOutcome<ProbeResult>& outcome, const ProbeTexts& texts,
             const std::string& path, std::string success) {
    if (outcome.timed_out())
        return {false, failure_line(path, texts.timeout)};
    if (outcome.failure)
        return {false, failure_line(path, "join: " + *outcome.failure)};
    if (!outcome.value->ok)
        return {false, failure_line(path, outcome.value->error)};
    return {true, std::move(success)};
}

} // namespace

Json to_json(const ConnTestResult& result) {
    Json out;
    out["imapOk"] = result.imap_ok;
    out["smtpOk"] = result.smtp_ok;
    out["imapDetail"] = result.imap_detail;
    out["smtpDetail"] = result.smtp_detail;
    return out;
}

// Turns the form into settings, or returns the text of the first problem found. The form has a
// single security choice, which is applied to both servers.
std::expected<ConnTestSettings, std::string> check_conn_test_input(const ConnTestInput& input) {
    auto security = security_from_input(input.security);
    if (!security)
        return std::unexpected(std::string("security 非法"));
    // Checked before the conversion below, so that only these three words ever reach it.
    if (input.auth_type != "password" && input.auth_type != "app_password" &&
        input.auth_type != "oauth2")
        return std::unexpected("auth_type 非法: " + input.auth_type);

    ConnTestSettings settings{
        .auth_type = store::auth_type_from_text(input.auth_type),
        .email = input.email,
        .imap_host = given_host(input.imap_host),
        .imap_port = input.imap_port,
        .imap_security = security,
        .smtp_host = given_host(input.smtp_host),
        .smtp_port = input.smtp_port,
        .smtp_security = security,
    };
    // All checks run, but only the first problem in this order is reported: a bad IMAP host hides
    // a bad SMTP port, for instance.
    std::optional<std::string> problems[] = {
        check_host_field("imap_host", settings.imap_host),
        check_port_field("imap_port", settings.imap_port),
        check_host_field("smtp_host", settings.smtp_host),
        check_port_field("smtp_port", settings.smtp_port),
        // The address is the login name of both servers.
        has_cr_lf_or_nul(input.email) ? std::optional<std::string>("email 含换行或 NUL")
                                      : std::nullopt,
        check_secret_text(input.secret),
    };
    for (auto& problem : problems)
        if (problem)
            return std::unexpected(std::move(*problem));
    return settings;
}

// An error return means that the proxy could not be worked out. A server that is skipped, times
// out or refuses the login is instead an ordinary result with its flag false and the reason in its
// detail text.
asio::awaitable<ApiResult<ConnTestResult>> run_connection_test(AppCore& core,
                                                               ConnTestSettings settings,
                                                               SecretBytes secret,
                                                               ConnTestLimits limits) {
    auto proxy = effective_proxy(core);
    if (!proxy)
        co_return std::unexpected(ApiError::config(std::move(proxy.error())));
    // Each probe takes the path the account's real connection to that host
    // takes: with the system proxy, a host on the bypass list and loopback
    // are reached directly.
    auto route = [&core, &proxy](const std::optional<std::string>& host)
        -> ApiResult<std::optional<protocol::ProxyEndpoint>> {
        // Without a host there is nothing to match against the bypass rules, so the general proxy
        // is used. It only serves to word the path, as the missing host then keeps the server from
        // being contacted.
        if (!host)
            return *proxy;
        auto routed = effective_proxy_for_host(core, *host);
        if (!routed)
            return std::unexpected(ApiError::config(std::move(routed.error())));
        return std::move(*routed);
    };
    auto path_of = [](const std::optional<protocol::ProxyEndpoint>& endpoint) {
        return endpoint ? "经 " + protocol::describe_proxy(*endpoint) : std::string("直连");
    };
    const bool oauth = settings.auth_type == store::AuthType::OAuth2;

    ConnTestResult result;

    auto imap_proxy = route(settings.imap_host);
    if (!imap_proxy)
        co_return std::unexpected(std::move(imap_proxy.error()));
    // Worked out before the skip check because the refusal line names the path as well.
    std::string path = path_of(*imap_proxy);
    const ServerUnderTest imap{kImapTexts, settings.imap_host, settings.imap_port,
                               settings.imap_security};
    if (auto reason = skip_reason(imap, settings)) {
        result.imap_detail = failure_line(path, *reason);
    } else {
        auto config = imap_probe_config(imap, settings, secret, *imap_proxy);
        // Taken right before the probe, and again for SMTP, so a slow IMAP server does not use up
        // the time of the second probe.
        const auto deadline = deadline_after(limits.probe);
        auto outcome = co_await await_probe(core, imap_login_probe(std::move(config)), deadline);
        auto line = line_of(outcome, kImapTexts, path, success_line(kImapTexts.success, path));
        result.imap_ok = line.ok;
        result.imap_detail = std::move(line.detail);
    }

    // Whatever became of the IMAP probe: one failure never stops the other.
    auto smtp_proxy = route(settings.smtp_host);
    if (!smtp_proxy)
        co_return std::unexpected(std::move(smtp_proxy.error()));
    path = path_of(*smtp_proxy);
    const ServerUnderTest smtp{kSmtpTexts, settings.smtp_host, settings.smtp_port,
                               settings.smtp_security};
    if (auto reason = skip_reason(smtp, settings)) {
        result.smtp_detail = failure_line(path, *reason);
    } else {
        auto config = smtp_probe_config(smtp, settings, secret, *smtp_proxy);
        const auto deadline = deadline_after(limits.probe);
        // For an OAuth account a true SMTP flag therefore means that the connection worked, not
        // that a login was accepted.
        auto task =
            oauth ? smtp_connect_probe(std::move(config)) : smtp_login_probe(std::move(config));
        auto outcome = co_await await_probe(core, std::move(task), deadline);
        // With a direct connection the OAuth text reads "SMTP 连接成功（直连）" followed by the note that
        // the login was not tested.
        auto success = oauth ? success_line(kSmtpOAuthConnectedText, path) + kSmtpOAuthNoLoginText
                             : success_line(kSmtpTexts.success, path);
        auto line = line_of(outcome, kSmtpTexts, path, std::move(success));
        result.smtp_ok = line.ok;
        result.smtp_detail = std::move(line.detail);
    }
    co_return result;
}

// Returns nothing on success and a display text on failure. Every failure before the final put
// leaves the stored secret as it was.
asio::awaitable<std::expected<void, std::string>>
update_account_secret(std::shared_ptr<AppCore> core, std::int64_t account_id,
                      std::string new_secret, ConnTestLimits limits) {
    // Refused before anything is tried: such a secret would end a login line
    // early, and it is never stored.
    auto bad = check_secret_text(new_secret);
    // The plain text is copied and then overwritten before the check's verdict is acted on, so a
    // refused secret is wiped too. The check has to come first, as it needs the original
    // characters.
    SecretBytes secret = SecretBytes::from_text(new_secret);
    secure_zero(new_secret.data(), new_secret.size());
    if (bad)
        co_return std::unexpected(std::move(*bad));

    auto row = co_await run_db_step(
        *core, [account_id](store::Database& db) { return store::get_account(db, account_id); });
    // Two layers: the outer one is a failed database step, the inner one an account id without a
    // row.
    if (!row)
        co_return std::unexpected(format_api_error(row.error()));
    if (!*row)
        co_return std::unexpected(
            format_api_error(ApiError::not_found("账户 " + std::to_string(account_id))));
    // Moved into the coroutine's frame because the credential reference is needed again after the
    // network test.
    const store::AccountRow account = std::move(**row);

    // The test gets a clone; the original is kept back to be stored once both servers have passed.
    auto tested =
        co_await run_connection_test(*core, settings_from_row(account), secret.clone(), limits);
    if (!tested)
        co_return std::unexpected(format_api_error(tested.error()));
    // If both servers fail, only the IMAP reason is returned.
    if (!tested->imap_ok)
        co_return std::unexpected(std::move(tested->imap_detail));
    if (!tested->smtp_ok)
        co_return std::unexpected(std::move(tested->smtp_detail));

    // Fetched after the test, which can take a while, so the store that is current at the time of
    // writing is the one used.
    auto store = core->current_credential_store();
    auto put = co_await store->put(account.cred_ref, std::move(secret));
    if (!put)
        co_return std::unexpected(format_api_error(map_crypto_error(put.error())));
    co_return std::expected<void, std::string>{};
}

} // namespace orvan::api
