#pragma once

#include "common/bytes.hpp"
#include "common/deadline.hpp"
#include "common/secret.hpp"
#include "protocol/error.hpp"
#include "protocol/imap_session.hpp"
#include "protocol/mail_stream.hpp"
#include "protocol/proxy_config.hpp"
#include "protocol/smtp_reply.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::protocol {

// The name sent in EHLO: the same for every connection and every machine, so
// that it says nothing about the user's computer. An address literal is valid
// EHLO syntax everywhere.
inline constexpr std::string_view kSmtpLocalHostName = "[127.0.0.1]";

// The settings of one send or probe. The user name is also the envelope
// sender.
struct SmtpAccountConfig {
    std::string host;
    std::uint16_t port = 0;
    Security security = Security::Tls;
    std::optional<ProxyEndpoint> proxy;
    std::string username;
    SecretBytes secret;
    // SmtpSession::kConnectTimeout when absent.
    std::optional<std::chrono::milliseconds> connect_timeout;
};

// One SMTP connection: greeting, EHLO, STARTTLS, AUTH and one mail
// transaction, strictly one command and then its reply. After a failure the
// connection is closed and the session is not used again.
class SmtpSession {
public:
    static constexpr std::chrono::seconds kReplyTimeout{30};

    static constexpr std::chrono::seconds kConnectTimeout{15};

    // Each command with its reply, and the greeting, must be done within
    // this (the message of DATA gets one more second for every
    // kMinBytesPerSecond bytes): the reply limit alone lets a server that
    // trickles a byte now and then hold the session forever.
    static constexpr std::chrono::seconds kCommandDeadline{300};
    static constexpr std::uint64_t kMinBytesPerSecond = 4096;

    SmtpSession() = default;

    // Opens the TCP path (directly or through the proxy), TLS as the security
    // says, then as connect_stream.
    asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>>
    connect(std::string host, std::uint16_t port, Security security,
            std::optional<ProxyEndpoint> proxy);
    // Reads the greeting from a freshly opened stream, runs EHLO and, for
    // STARTTLS, the upgrade and a second EHLO. Any failure closes the
    // connection. With Tls or Starttls the session never sends credentials
    // over a stream that is not TLS.
    asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>>
    connect_stream(MailStream stream, Security security, std::string host);
    asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>> ehlo();
    // Logs in with the mechanism choose_auth_mechanism picks.
    asio::awaitable<std::expected<void, ProtocolError>> authenticate(std::string_view user,
                                                                     const SecretBytes& secret);
    // Logs in with the given mechanism (LOGIN or PLAIN).
    asio::awaitable<std::expected<void, ProtocolError>>
    authenticate_with(AuthMechanism mechanism, std::string_view user, const SecretBytes& secret);
    asio::awaitable<std::expected<void, ProtocolError>> send_line(std::string_view command);
    asio::awaitable<std::expected<SmtpReply, ProtocolError>> read_reply();
    // Sends the mail transaction after a successful login: the SIZE check,
    // MAIL FROM, RCPT TO for each recipient, DATA. Returns the final reply's
    // lines joined by " | ".
    asio::awaitable<std::expected<std::string, ProtocolError>>
    send_mail(std::string_view sender, const std::vector<std::string>& recipients,
              ByteView message);
    // QUIT, whatever comes back; never fails.
    asio::awaitable<void> quit();
    void disconnect();

    bool connected() const { return stream_.has_value(); }
    const SmtpCapabilities& capabilities() const { return capabilities_; }
    void set_trace(TraceSink sink) { trace_ = std::move(sink); }
    void set_reply_timeout(std::chrono::milliseconds limit) { reply_timeout_ = limit; }
    // The bound of the TCP and proxy stage of connect().
    void set_connect_timeout(std::chrono::milliseconds limit) { connect_timeout_ = limit; }
    // No command, reply or message write goes on past this point, whatever
    // time each would get by itself: a caller that must know when a send is
    // over for good (the outbox, which may try the message again after that)
    // bounds the whole session with it. Opening the connection keeps its own
    // limits.
    void set_session_deadline(Deadline until) { session_deadline_ = until; }
    // Tests shorten the command deadline so a trickling server meets it soon.
    void set_command_deadline(std::chrono::milliseconds base, std::uint64_t bytes_per_second) {
        command_base_ = base;
        min_bytes_per_second_ = bytes_per_second;
    }

private:
    asio::awaitable<std::expected<void, ProtocolError>>
    write_raw(ByteView data, std::string_view traced, Deadline until);
    asio::awaitable<std::expected<SmtpReply, ProtocolError>> read_reply_until(Deadline until);
    asio::awaitable<std::expected<SmtpReply, ProtocolError>> command(std::string_view line,
                                                                     std::string_view traced);
    asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>> open_stream(Security security,
                                                                                std::string host);
    void trace(std::string_view prefix, std::string_view text);
    Deadline bounded(Deadline until) const {
        return session_deadline_ && *session_deadline_ < until ? *session_deadline_ : until;
    }

    std::optional<MailStream> stream_;
    bool tls_required_ = false;
    SmtpCapabilities capabilities_;
    std::chrono::milliseconds reply_timeout_ = kReplyTimeout;
    std::chrono::milliseconds connect_timeout_ = kConnectTimeout;
    std::chrono::milliseconds command_base_ = kCommandDeadline;
    std::uint64_t min_bytes_per_second_ = kMinBytesPerSecond;
    std::optional<Deadline> session_deadline_;
    TraceSink trace_;
};

// Sends one message: connect, log in, the mail transaction, QUIT. On success
// the final reply's lines joined by " | ". After a failure the connection is
// closed without QUIT. A session time-out bounds the whole exchange after the
// connection is open (SmtpSession::set_session_deadline).
asio::awaitable<std::expected<std::string, ProtocolError>>
smtp_send(SmtpAccountConfig config, std::vector<std::string> recipients, Bytes message,
          std::optional<std::chrono::milliseconds> session_timeout = std::nullopt);

// Checks the settings: connect, log in, QUIT.
asio::awaitable<std::expected<void, ProtocolError>> smtp_probe(SmtpAccountConfig config);

} // namespace orvan::protocol
