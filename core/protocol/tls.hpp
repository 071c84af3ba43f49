#pragma once

#include "protocol/error.hpp"
#include "protocol/mail_stream.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvan::protocol {

// The client configuration trusting only the built-in roots: TLS 1.2 and
// 1.3, the library's default suites at security level 2 or stricter
// whatever the system's OpenSSL configuration says, peer verification on, no
// client certificate. Shared by the connections that use it; never modified after
// it is returned.
std::shared_ptr<asio::ssl::context> tls_client_config();

// The server name of a connection: a DNS host name or an IPv4 or IPv6 address
// literal, exactly as configured (no brackets, no trimming).
struct TlsServerName {
    std::string host;
    bool is_address = false;
};

// Tls "SNI 主机名非法" for any other text.
std::expected<TlsServerName, ProtocolError> tls_server_name(std::string_view host);

// Runs the TLS handshake over a connected socket: server name indication for
// host names, the host name or address checked against the certificate.
// Failures are Tls errors with the TLS library's text. No time limit of its
// own: the caller bounds it.
asio::awaitable<std::expected<MailStream, ProtocolError>>
tls_connect(asio::ip::tcp::socket socket, std::string_view host,
            std::shared_ptr<asio::ssl::context> config);

namespace testing {

// Test-only seam: extra trusted roots (PEM) that later configurations include.
// Nothing outside the tests calls it; nothing in the environment reaches it.
bool add_trust_anchor_pem(std::string_view pem);
void clear_extra_trust_anchors();

} // namespace testing

} // namespace orvan::protocol
