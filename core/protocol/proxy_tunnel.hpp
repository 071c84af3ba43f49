#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/proxy_config.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvan::protocol {

// Opens the TCP path to host:port, directly or through an HTTP CONNECT or
// SOCKS5 proxy, all under one time-out. The socket comes back positioned at
// the first byte the target sends: the proxy's answers are read exactly.
// A failure carries the kind Timeout only when the time-out ran out.
//
// The name lookup is under the time-out too. The system's lookup cannot be
// interrupted: when the time-out runs out first, the connect ends on time and
// the lookup finishes in the background, its answer dropped.
asio::awaitable<std::expected<asio::ip::tcp::socket, ProtocolError>>
connect_via_proxy(std::string host, std::uint16_t port, std::optional<ProxyEndpoint> proxy,
                  std::chrono::steady_clock::duration timeout);

// The addresses a name lookup gives for host:port, in the order to try them.
using ResolvedEndpoints = std::vector<asio::ip::tcp::endpoint>;
using ResolveResult = std::expected<ResolvedEndpoints, std::error_code>;
using HostResolver = std::function<asio::awaitable<ResolveResult>(std::string, std::uint16_t)>;

// The system's lookup (getaddrinfo, on Asio's resolver thread).
asio::awaitable<ResolveResult> system_resolve(std::string host, std::uint16_t port);

// connect_via_proxy with the lookup given: tests put one here that answers
// late or never. The lookup may outlive the connect, so it must hold what it
// uses.
asio::awaitable<std::expected<asio::ip::tcp::socket, ProtocolError>>
connect_via_proxy_with(HostResolver resolve, std::string host, std::uint16_t port,
                       std::optional<ProxyEndpoint> proxy,
                       std::chrono::steady_clock::duration timeout);

// Appends the SOCKS5 address (type, address, big-endian port). False, with
// nothing appended, for a host name longer than the 255 bytes its length byte
// can express.
bool encode_socks5_address(Bytes& out, std::string_view host, std::uint16_t port);

// The text of a SOCKS5 reply code (RFC 1928).
std::string_view socks5_reply_text(std::uint8_t code);

// The CONNECT request, one buffer. An IPv6 address is written in brackets.
std::string build_http_connect_request(std::string_view host, std::uint16_t port,
                                       const ProxyEndpoint& proxy);

// Judges a complete CONNECT response head (through its empty line).
std::expected<void, ProtocolError> check_http_connect_head(ByteView head);

} // namespace orvan::protocol
