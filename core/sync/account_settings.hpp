#pragma once

#include "common/secret.hpp"
#include "protocol/imap_session.hpp"
#include "protocol/proxy_config.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvan::sync {

// The IMAP connection settings of one account, as the core builds them from
// the account row and its credential store.
struct ImapAccountConfig {
    std::string host;
    std::uint16_t port = 0;
    protocol::Security security = protocol::Security::Tls;
    std::optional<protocol::ProxyEndpoint> proxy;
    std::string user;
    // The password, or the OAuth access token when `oauth` is set.
    SecretBytes secret;
    bool oauth = false;

    // The same settings for one more connection or task: the secret is
    // move-only.
    ImapAccountConfig copy() const {
        return ImapAccountConfig{host, port, security, proxy, user, secret.clone(), oauth};
    }
};

} // namespace orvan::sync
