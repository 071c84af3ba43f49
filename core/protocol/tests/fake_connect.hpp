#pragma once

// Plain loopback connections to the scripted server, for the session tests.

#include "protocol/imap_session.hpp"
#include "protocol/mail_stream.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>

namespace orvan::testing {

inline asio::awaitable<protocol::MailStream> open_plain(std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return protocol::MailStream(std::move(socket));
}

// The session's greeting and CAPABILITY, read from the scripted server.
inline asio::awaitable<std::expected<protocol::ImapCapabilities, protocol::ProtocolError>>
connect_imap(protocol::ImapSession& s, std::uint16_t port,
             protocol::Security security = protocol::Security::None) {
    auto stream = co_await open_plain(port);
    co_return co_await s.connect_stream(std::move(stream), security, "127.0.0.1");
}

} // namespace orvan::testing
