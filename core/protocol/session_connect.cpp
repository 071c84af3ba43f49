/*
 * Takes an IMAP or SMTP session from a host name to a stream on which login can start, and runs
 * two complete SMTP jobs on top of that. Both connect methods get a socket from connect_via_proxy,
 * wrap it in TLS at once only for Security::Tls, and hand the stream to connect_stream together
 * with the security value, since a STARTTLS upgrade has to happen inside the protocol. smtp_send
 * and smtp_probe each own a local SmtpSession, set its limits before connecting, and reach quit
 * only when the steps before it succeeded.
 */
#include "common/deadline.hpp"
#include "common/text.hpp"
#include "protocol/imap_session.hpp"
#include "protocol/proxy_tunnel.hpp"
#include "protocol/smtp.hpp"
#include "protocol/stream_io.hpp"

#include <string>
#include <utility>

// Opening the connections of the two sessions: the TCP path (directly or
// through the proxy), implicit TLS, then the protocol's own opening.
namespace orvan::protocol {

asio::awaitable<std::expected<ImapCapabilities, ProtocolError>> ImapSession::connect() {
    auto timeout = config_.connect_timeout.value_or(kDefaultConnectTimeout);
    auto socket = co_await connect_via_proxy(config_.host, config_.port, config_.proxy, timeout);
    if (!socket) {
        ProtocolError error = std::move(socket).error();
        // Only a time-out gets the protocol's name in front of its text; other tunnel errors pass
        // through unchanged.
        if (error.is_timeout())
            error.detail = "IMAP " + error.detail;
        co_return std::unexpected(std::move(error));
    }
    if (config_.security == Security::Tls) {
        // The connect time-out covers the tunnel only; the handshake gets the
        // line limit, so a server that stops mid-handshake cannot hold the
        // caller forever.
        auto tls = co_await tls_handshake_within(std::move(*socket), config_.host, line_timeout_,
                                                 "TLS 握手超时 " + seconds_text(line_timeout_));
        if (!tls)
            co_return std::unexpected(std::move(tls).error());
        co_return co_await connect_stream(std::move(*tls), config_.security, config_.host);
    }
    co_return co_await connect_stream(MailStream(std::move(*socket)), config_.security,
                                      config_.host);
}

asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>>
SmtpSession::connect(std::string host, std::uint16_t port, Security security,
                     std::optional<ProxyEndpoint> proxy) {
    // The host is copied, not moved, because the handshake and connect_stream still need it. With
    // the default limits the tunnel may take 15 seconds and the TLS handshake another 30.
    auto socket = co_await connect_via_proxy(host, port, std::move(proxy), connect_timeout_);
    if (!socket) {
        ProtocolError error = std::move(socket).error();
        if (error.is_timeout())
            error.detail = "SMTP " + error.detail;
        co_return std::unexpected(std::move(error));
    }
    if (security == Security::Tls) {
        auto tls = co_await tls_handshake_within(std::move(*socket), host, reply_timeout_,
                                                 "SMTP TLS 握手超时");
        if (!tls)
            co_return std::unexpected(std::move(tls).error());
        co_return co_await connect_stream(std::move(*tls), security, std::move(host));
    }
    co_return co_await connect_stream(MailStream(std::move(*socket)), security, std::move(host));
}

asio::awaitable<std::expected<std::string, ProtocolError>>
smtp_send(SmtpAccountConfig config, std::vector<std::string> recipients, Bytes message,
          std::optional<std::chrono::milliseconds> session_timeout) {
    SmtpSession session;
    if (config.connect_timeout)
        session.set_connect_timeout(*config.connect_timeout);
    // The deadline is a fixed point in time taken before connecting, so the opening uses some of
    // it up: of 60 seconds, a tunnel that took 10 leaves 50 for the greeting and what follows.
    if (session_timeout)
        session.set_session_deadline(deadline_after(*session_timeout));
    auto connected =
        co_await session.connect(config.host, config.port, config.security, config.proxy);
    if (!connected) {
        session.disconnect();
        co_return std::unexpected(std::move(connected).error());
    }
    auto authenticated = co_await session.authenticate(config.username, config.secret);
    // A refused login leaves the stream open in the session, so it is closed here; calling
    // disconnect on a session already closed does nothing.
    if (!authenticated) {
        session.disconnect();
        co_return std::unexpected(std::move(authenticated).error());
    }
    auto sent = co_await session.send_mail(config.username, recipients, message);
    if (!sent) {
        session.disconnect();
        co_return std::unexpected(std::move(sent).error());
    }
    // The server has accepted the message by now, so the outcome of QUIT is not looked at: losing
    // it must not turn a sent message into an error.
    co_await session.quit();
    co_return std::move(*sent);
}

// No MAIL command is issued, so success proves the connection and the login but not that the
// server would take a message from this sender.
asio::awaitable<std::expected<void, ProtocolError>> smtp_probe(SmtpAccountConfig config) {
    SmtpSession session;
    if (config.connect_timeout)
        session.set_connect_timeout(*config.connect_timeout);
    auto connected =
        co_await session.connect(config.host, config.port, config.security, config.proxy);
    if (!connected) {
        session.disconnect();
        co_return std::unexpected(std::move(connected).error());
    }
    auto authenticated = co_await session.authenticate(config.username, config.secret);
    if (!authenticated) {
        session.disconnect();
        co_return std::unexpected(std::move(authenticated).error());
    }
    co_await session.quit();
    co_return std::expected<void, ProtocolError>{};
}

} // namespace orvan::protocol
