/*
 * Speaks the client side of SMTP over one stream, one command and one reply at a time. Commands
 * leave through write_raw, replies come back through read_reply_until, and the calling method
 * judges the reply code. The calls must run in the order connect_stream, authenticate, send_mail,
 * quit, because login and the size check read the capabilities_ that the latest EHLO stored. An
 * empty stream_ means not connected: I/O errors, time-outs and malformed replies empty it, so a
 * later command fails at once instead of taking a late reply for its own. After the opening, a
 * reply that merely refuses a command leaves the stream open, and the caller decides what to do.
 */
#include "protocol/smtp.hpp"

#include "common/base64.hpp"
#include "common/deadline.hpp"
#include "common/text.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/wire_text.hpp"

#include <cstring>
#include <utility>

namespace orvan::protocol {

namespace {

// The result converts to an expected of whatever value type the calling coroutine returns, so one
// helper serves them all.
std::unexpected<ProtocolError> fail(ProtocolErrorKind kind, std::string text) {
    return std::unexpected(ProtocolError{kind, std::move(text)});
}

// Only picks the wording of a time-out: true means the overall deadline ran out, false that a
// single read or write waited too long.
bool past(Deadline until) {
    return std::chrono::steady_clock::now() >= until;
}

// The separator goes between parts only: "a" and "b" with " | " give "a | b", one part comes back
// unchanged, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

} // namespace

void SmtpSession::trace(std::string_view prefix, std::string_view text) {
    if (!trace_)
        return;
    std::string line(prefix);
    // The cut at 300 bytes can fall inside a multi-byte character, so the lossy conversion comes
    // after it. Trimming the end removes the CR LF of a server line.
    line +=
        trim_white_space_end(utf8_lossy(text.substr(0, std::min<std::size_t>(text.size(), 300))));
    trace_(line);
}

// May be called repeatedly. The capabilities and tls_required_ stay as they were until the next
// opening sets them.
void SmtpSession::disconnect() {
    if (stream_)
        stream_->close();
    stream_.reset();
}

asio::awaitable<std::expected<void, ProtocolError>>
SmtpSession::write_raw(ByteView data, std::string_view traced, Deadline until) {
    if (!stream_)
        co_return fail(ProtocolErrorKind::Protocol, "SMTP 未连接");
    trace("C: ", traced);
    // Two limits apply: reply_timeout_ for the stream's progress and until for the whole write. On
    // failure part of a command may already be out, so the stream cannot carry another one and is
    // closed.
    auto written = co_await write_within(*stream_, data, reply_timeout_, until);
    if (!written) {
        disconnect();
        if (written.error().failure == StreamFailure::Timeout)
            co_return fail(ProtocolErrorKind::Timeout,
                           past(until) ? "SMTP 写入超时（总时限已到）" : "SMTP 写入超时");
        co_return std::unexpected(ProtocolError::io(written.error().error));
    }
    co_return std::expected<void, ProtocolError>{};
}

asio::awaitable<std::expected<void, ProtocolError>>
SmtpSession::send_line(std::string_view command) {
    if (!stream_)
        co_return fail(ProtocolErrorKind::Protocol, "SMTP 未连接");
    // A line break inside the text would reach the server as a second command and put every later
    // reply one step out of place.
    if (has_cr_lf_or_nul(command))
        co_return fail(ProtocolErrorKind::Protocol, "命令含 CR、LF 或 NUL");
    std::string wire(command);
    wire += "\r\n";
    co_return co_await write_raw(as_bytes(wire), command, bounded(deadline_after(command_base_)));
}

asio::awaitable<std::expected<SmtpReply, ProtocolError>> SmtpSession::read_reply() {
    // The deadline starts at this call, which suits the greeting, as no command comes before it.
    co_return co_await read_reply_until(bounded(deadline_after(command_base_)));
}

asio::awaitable<std::expected<SmtpReply, ProtocolError>>
SmtpSession::read_reply_until(Deadline until) {
    if (!stream_)
        co_return fail(ProtocolErrorKind::Protocol, "SMTP 未连接");
    SmtpReplyBuilder builder;
    for (;;) {
        Bytes line;
        bool ended = false;
        while (!ended) {
            // Each fill gets a fresh reply_timeout_ while until stays fixed, so by default a
            // silent server is dropped after 30 seconds and one that keeps sending slowly after
            // 300.
            auto filled = co_await fill_within(*stream_, reply_timeout_, until);
            if (!filled) {
                disconnect();
                switch (filled.error().failure) {
                case StreamFailure::Closed:
                    if (line.empty())
                        co_return fail(ProtocolErrorKind::Io, "SMTP 连接关闭");
                    ended = true; // a line cut off by the end is still read
                    break;
                case StreamFailure::Timeout:
                    co_return fail(ProtocolErrorKind::Timeout, past(until)
                                                                   ? "SMTP 读回复超时（总时限已到）"
                                                                   : "SMTP 读回复超时");
                case StreamFailure::Error:
                    co_return std::unexpected(ProtocolError::io(filled.error().error));
                }
                // Leaves the line loop; the break inside the switch only left the switch. Only the
                // cut-off line gets here, and stream_ is already empty by then.
                break;
            }
            ByteView buffered = *filled;
            const auto* lf = static_cast<const std::uint8_t*>(
                std::memchr(buffered.data(), '\n', buffered.size()));
            // Takes bytes through the line feed only. If the buffer holds "250-a" and "250 b",
            // each with CR LF, take is 7 and the second line stays in the stream for the next
            // round. Without a line feed the whole buffer is taken and the loop reads on.
            std::size_t take =
                lf ? static_cast<std::size_t>(lf - buffered.data()) + 1 : buffered.size();
            // The 2 leaves room for CR LF. Checking before the insert keeps a server that never
            // ends its line from growing the buffer without bound.
            if (line.size() + take > kSmtpMaxReplyLine + 2) {
                disconnect();
                co_return fail(ProtocolErrorKind::Protocol, "SMTP 回复行过长");
            }
            line.insert(line.end(), buffered.begin(), buffered.begin() + take);
            stream_->consume(take);
            if (lf)
                break;
        }
        trace("S: ", as_text(line));
        auto added = builder.add_line(line);
        if (!added) {
            disconnect();
            co_return std::unexpected(std::move(added).error());
        }
        // An empty optional means that more lines follow, as after "250-SIZE"; a line such as "250
        // OK" completes the reply.
        if (*added)
            co_return std::move(**added);
        // The cut-off last line did not complete the reply, and there is no stream left to read
        // the rest from.
        if (!stream_)
            co_return fail(ProtocolErrorKind::Io, "SMTP 连接关闭");
    }
}

// The traced text is separate from the line so that callers can keep credentials out of the trace.
asio::awaitable<std::expected<SmtpReply, ProtocolError>>
SmtpSession::command(std::string_view line, std::string_view traced) {
    if (!stream_)
        co_return fail(ProtocolErrorKind::Protocol, "SMTP 未连接");
    if (has_cr_lf_or_nul(line))
        co_return fail(ProtocolErrorKind::Protocol, "命令含 CR、LF 或 NUL");
    std::string wire(line);
    wire += "\r\n";
    // One deadline for the command and its reply.
    Deadline until = bounded(deadline_after(command_base_));
    auto sent = co_await write_raw(as_bytes(wire), traced, until);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    co_return co_await read_reply_until(until);
}

asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>> SmtpSession::ehlo() {
    std::string line = "EHLO " + std::string(kSmtpLocalHostName);
    auto reply = co_await command(line, line);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    if (reply->code < 200 || reply->code > 399)
        co_return fail(ProtocolErrorKind::Protocol, "EHLO 被拒: " + reply->display());
    // Replaces the whole set, so nothing from an earlier EHLO survives.
    capabilities_ = parse_ehlo(reply->lines);
    co_return capabilities_;
}

asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>>
SmtpSession::connect_stream(MailStream stream, Security security, std::string host) {
    disconnect();
    // Set before anything can fail: a session that asked for TLS never sends
    // credentials over a plain stream, whatever became of its opening.
    tls_required_ = security != Security::None;
    stream_.emplace(std::move(stream));
    auto opened = co_await open_stream(security, std::move(host));
    // A failed opening leaves nothing usable: a refused STARTTLS in
    // particular must not leave the plain connection open for AUTH.
    if (!opened)
        disconnect();
    co_return opened;
}

asio::awaitable<std::expected<SmtpCapabilities, ProtocolError>>
SmtpSession::open_stream(Security security, std::string host) {
    auto greeting = co_await read_reply();
    if (!greeting)
        co_return std::unexpected(std::move(greeting).error());
    if (greeting->code != 220)
        co_return fail(ProtocolErrorKind::Protocol, "SMTP 异常问候: " + greeting->display());
    auto caps = co_await ehlo();
    if (!caps)
        co_return std::unexpected(std::move(caps).error());
    // For Tls the stream arrived already encrypted and for None it stays plain, so in both cases
    // the first EHLO is final.
    if (security != Security::Starttls)
        co_return capabilities_;

    if (!capabilities_.starttls)
        co_return fail(ProtocolErrorKind::Tls, "服务器无 STARTTLS 能力（587 强校验口径）");
    auto reply = co_await command("STARTTLS", "STARTTLS");
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    if (reply->code != 220)
        co_return fail(ProtocolErrorKind::Tls, "STARTTLS 被拒: " + reply->display());
    // The stream can be gone even after a good 220: a reply line cut off by the closing connection
    // is still parsed and returned.
    if (!stream_)
        co_return fail(ProtocolErrorKind::Protocol, "SMTP 状态异常");
    if (stream_->is_tls())
        co_return fail(ProtocolErrorKind::Protocol, "SMTP 已是 TLS");
    // Bytes that came in the clear after the 220 are dropped with the old
    // buffer, never read as if they had come over TLS.
    MailStream::Tcp plain = std::move(*stream_).release_tcp();
    // The session counts as disconnected during the handshake, so a failed one leaves no stream
    // behind.
    stream_.reset();
    auto upgraded =
        co_await tls_handshake_within(std::move(plain), host, reply_timeout_, "SMTP TLS 握手超时");
    if (!upgraded)
        co_return std::unexpected(std::move(upgraded).error());
    stream_.emplace(std::move(*upgraded));
    // The first capability list came in the clear. Asking again makes the login mechanism and the
    // size limit rest on what the server says over TLS.
    auto again = co_await ehlo();
    if (!again)
        co_return std::unexpected(std::move(again).error());
    co_return capabilities_;
}

asio::awaitable<std::expected<void, ProtocolError>>
SmtpSession::authenticate(std::string_view user, const SecretBytes& secret) {
    auto mechanism = choose_auth_mechanism(capabilities_);
    if (!mechanism)
        co_return std::unexpected(std::move(mechanism).error());
    co_return co_await authenticate_with(*mechanism, user, secret);
}

asio::awaitable<std::expected<void, ProtocolError>>
SmtpSession::authenticate_with(AuthMechanism mechanism, std::string_view user,
                               const SecretBytes& secret) {
    // Without a stream this check passes, and the first command then reports that the session is
    // not connected.
    if (tls_required_ && stream_ && !stream_->is_tls())
        co_return fail(ProtocolErrorKind::Tls, "连接未加密，拒绝发送凭据");
    if (mechanism == AuthMechanism::Login) {
        auto start = co_await command("AUTH LOGIN", "AUTH LOGIN");
        if (!start)
            co_return std::unexpected(std::move(start).error());
        if (start->code != 334)
            co_return fail(ProtocolErrorKind::Auth, "AUTH LOGIN 起始被拒: " + start->display());
        // The name is left out of the trace too, since base64 hides nothing: "user" is merely
        // "dXNlcg==".
        auto name = co_await command(base64_encode(as_bytes(user)), "<redacted>");
        if (!name)
            co_return std::unexpected(std::move(name).error());
        if (name->code != 334)
            co_return fail(ProtocolErrorKind::Auth, "AUTH LOGIN 用户名步被拒: " + name->display());
        std::string encoded = base64_encode(secret.view());
        auto done = co_await command(encoded, "<redacted>");
        // Wiped before the result is judged, so none of the returns below can skip it.
        secure_zero(encoded.data(), encoded.size());
        if (!done)
            co_return std::unexpected(std::move(done).error());
        if (done->code != 235)
            co_return fail(ProtocolErrorKind::Auth, "认证失败: " + done->display());
        co_return std::expected<void, ProtocolError>{};
    }
    // Any mechanism other than Login ends up here. PLAIN sends name and secret in one command, so
    // there is no 334 step and 235 is the only success.
    std::string line = "AUTH PLAIN " + smtp_plain_response(user, secret.text());
    auto done = co_await command(line, "AUTH PLAIN <redacted>");
    secure_zero(line.data(), line.size());
    if (!done)
        co_return std::unexpected(std::move(done).error());
    if (done->code != 235)
        co_return fail(ProtocolErrorKind::Auth, "认证失败: " + done->display());
    co_return std::expected<void, ProtocolError>{};
}

// The sender, recipients and message are borrowed, so the caller must keep them alive until the
// coroutine finishes.
asio::awaitable<std::expected<std::string, ProtocolError>>
SmtpSession::send_mail(std::string_view sender, const std::vector<std::string>& recipients,
                       ByteView message) {
    if (recipients.empty())
        co_return fail(ProtocolErrorKind::Protocol, "无收件人");
    // A message of exactly the announced size passes. When the server announced none, the check is
    // skipped and the server decides.
    if (capabilities_.size && message.size() > *capabilities_.size)
        co_return fail(ProtocolErrorKind::ServerLimit,
                       "邮件 " + std::to_string(message.size()) + "B 超过服务器附件限额 " +
                           std::to_string(*capabilities_.size) + "B");
    // Addresses go between angle brackets on a command line: check them all
    // before the transaction starts rather than leave it half done.
    auto checked = check_smtp_address(sender);
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    for (const std::string& rcpt : recipients) {
        checked = check_smtp_address(rcpt);
        if (!checked)
            co_return std::unexpected(std::move(checked).error());
    }

    std::string mail_from = "MAIL FROM:<" + std::string(sender) + ">";
    auto reply = co_await command(mail_from, mail_from);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    if (reply->code != 250)
        co_return fail(ProtocolErrorKind::Protocol, "MAIL FROM 被拒: " + reply->display());
    for (const std::string& rcpt : recipients) {
        std::string line = "RCPT TO:<" + rcpt + ">";
        reply = co_await command(line, line);
        if (!reply)
            co_return std::unexpected(std::move(reply).error());
        // Accepts 250 through 259, which includes 251, the reply for a recipient the server will
        // forward to. One refused recipient ends the whole send before DATA, so nobody gets the
        // message.
        if (reply->code < 250 || reply->code > 259)
            co_return fail(ProtocolErrorKind::Protocol,
                           "RCPT TO <" + rcpt + "> 被拒: " + reply->display());
    }
    reply = co_await command("DATA", "DATA");
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    if (reply->code != 354)
        co_return fail(ProtocolErrorKind::Protocol, "DATA 未就绪: " + reply->display());
    // write_raw adds nothing to the data, so the payload must already carry the line with a single
    // dot that ends it; otherwise the server would keep waiting and never reply.
    Bytes payload = smtp_data_payload(message);
    // The message and the reply to it get time by the message's size.
    Deadline until = bounded(command_deadline(std::chrono::steady_clock::now(),
                                              CommandPace{command_base_, min_bytes_per_second_},
                                              payload.size()));
    auto sent = co_await write_raw(payload,
                                   "<message " + std::to_string(message.size()) + " bytes>", until);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    reply = co_await read_reply_until(until);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    if (reply->code != 250)
        co_return fail(ProtocolErrorKind::Protocol, "DATA 上传被拒: " + reply->display());
    co_return join(reply->lines, " | ");
}

asio::awaitable<void> SmtpSession::quit() {
    if (!stream_)
        co_return;
    // QUIT and its reply get a deadline each, unlike command, which shares one. If the write
    // fails, write_raw has already closed the stream and no reply is awaited.
    auto sent = co_await send_line("QUIT");
    if (sent) {
        auto ignored = co_await read_reply();
        (void)ignored;
    }
    disconnect();
}

} // namespace orvan::protocol
