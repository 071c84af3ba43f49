#pragma once

// The settings of an account on the test Dovecot, for the live tests.

#include "api/inputs.hpp"
#include "tests/support/test_env.hpp"

#include <string>

namespace orvan::api::testing {

// IMAP over TLS from the test Dovecot as `user`, sending through the test
// SMTP server over TLS (contacted only by tests that send), mail of the last
// 30 days.
inline AccountConfigDto live_account_config(const std::string& user) {
    AccountConfigDto cfg;
    cfg.provider = "imap";
    cfg.auth_type = "password";
    cfg.email = user;
    cfg.imap_host = orvan::testing::test_env("IMAP_HOST");
    cfg.imap_port = orvan::testing::test_env_port("IMAPS_PORT");
    cfg.imap_security = "tls";
    cfg.smtp_host = orvan::testing::test_env("SMTP_HOST");
    cfg.smtp_port = orvan::testing::test_env_port("SMTPS_PORT");
    cfg.smtp_security = "tls";
    cfg.sync_window_days = 30;
    return cfg;
}

} // namespace orvan::api::testing
