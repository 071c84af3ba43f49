#pragma once

// Trying an account's servers before anything is relied on: unsaved settings
// from the add-account form, and a new secret for a stored account, which is
// kept only when both logins pass.

#include "api/api_error.hpp"
#include "api/inputs.hpp"
#include "api/records.hpp"
#include "common/secret.hpp"
#include "protocol/imap_session.hpp"
#include "store/accounts.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace orvan::api {

class AppCore;

// The settings a connection test tries; any server field may be absent.
struct ConnTestSettings {
    store::AuthType auth_type = store::AuthType::Password;
    std::string email;
    std::optional<std::string> imap_host;
    std::optional<std::int64_t> imap_port;
    std::optional<protocol::Security> imap_security;
    std::optional<std::string> smtp_host;
    std::optional<std::int64_t> smtp_port;
    std::optional<protocol::Security> smtp_security;
};

struct ConnTestResult {
    bool imap_ok = false;
    bool smtp_ok = false;
    std::string imap_detail;
    std::string smtp_detail;
};
Json to_json(const ConnTestResult& result);

// How long each probe may take from its spawn; tests shorten it.
struct ConnTestLimits {
    std::chrono::milliseconds probe{std::chrono::seconds(20)};
};

// Checks the form's settings in the order the page's errors expect
// (security, auth type, then hosts, ports, address and secret); the refusal
// is answered bare. An empty host counts as not given.
std::expected<ConnTestSettings, std::string> check_conn_test_input(const ConnTestInput& input);

// The IMAP probe and then the SMTP probe over the proxy in force, each in a
// task of its own and cancelled when it misses its deadline. The error is a
// refused proxy setting; a probe's failure is a line of the result.
asio::awaitable<ApiResult<ConnTestResult>> run_connection_test(AppCore& core,
                                                               ConnTestSettings settings,
                                                               SecretBytes secret,
                                                               ConnTestLimits limits = {});

// Tries the stored account with the new secret and stores it only when both
// probes pass. The error is the answer's text as it is shown.
asio::awaitable<std::expected<void, std::string>>
update_account_secret(std::shared_ptr<AppCore> core, std::int64_t account_id,
                      std::string new_secret, ConnTestLimits limits = {});

} // namespace orvan::api
