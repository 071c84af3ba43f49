#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/proxy_config.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::protocol {

// Opens the TCP path to host:port, directly or through an HTTP CONNECT or
// SOCKS5 proxy, all under one time-out. The socket comes back positioned at
// the first byte the target sends: the proxy's answers are read exactly.
// A failure carries the kind Timeout only when the time-out ran out.
asio::awaitable<std::expected<asio::ip::tcp::socket, ProtocolError>>
connect_via_proxy(std::string host, std::uint16_t port, std::optional<ProxyEndpoint> proxy,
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
