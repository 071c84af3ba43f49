#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pure half of the SMTP client: reply lines, EHLO extensions, the choice
// of the AUTH mechanism and the DATA payload. No I/O here.
namespace orvan::protocol {

// Replies longer than this per line, or with more lines than this, are not
// something a mail server sends; reading further would only let a broken peer
// grow our memory. RFC 5321 allows 512 octets per line.
inline constexpr std::size_t kSmtpMaxReplyLine = 4096;
inline constexpr std::size_t kSmtpMaxReplyLines = 512;

struct SmtpReply {
    std::uint16_t code = 0;
    std::vector<std::string> lines;

    // "{code} {lines joined by " / "}", the form every error text embeds.
    std::string display() const;
};

// One decoded reply line: its code, its text after the separator and whether
// it ends the reply.
struct SmtpReplyLine {
    std::uint16_t code = 0;
    bool last = true;
    std::optional<std::string> text;
};

// Reads one raw line (bytes up to and including LF, or what came before the
// end of the stream): lenient UTF-8, trailing white space removed, three
// leading digits required.
std::expected<SmtpReplyLine, ProtocolError> parse_smtp_reply_line(ByteView raw);

// Collects the lines of one reply.
class SmtpReplyBuilder {
public:
    // Returns the finished reply after its last line, nothing while more
    // lines are due.
    std::expected<std::optional<SmtpReply>, ProtocolError> add_line(ByteView raw);

private:
    std::vector<std::string> lines_;
};

enum class AuthMechanism { Plain, Login, Xoauth2, CramMd5 };

std::string_view auth_mechanism_name(AuthMechanism m);

struct SmtpCapabilities {
    bool starttls = false;
    std::optional<std::uint64_t> size;
    std::vector<AuthMechanism> auth;
    bool pipelining = false;
    bool eightbitmime = false;
    bool smtputf8 = false;
    std::vector<std::string> lines;
};

SmtpCapabilities parse_ehlo(const std::vector<std::string>& lines);

// LOGIN when offered, else PLAIN; the others are not implemented.
std::expected<AuthMechanism, ProtocolError> choose_auth_mechanism(const SmtpCapabilities& caps);

// Doubles a "." at the start of the data and after every LF; nothing else
// changes.
Bytes dot_stuff(ByteView message);

// What goes on the wire after DATA's 354: the stuffed message, CR LF when it
// does not already end with one, and the terminating ".\r\n".
Bytes smtp_data_payload(ByteView message);

// "AUTH PLAIN" initial response: base64 of NUL user NUL secret.
std::string smtp_plain_response(std::string_view user, std::string_view secret);

// A command argument (an address, a user name) must not be able to end the
// command line or start a new one. Addresses also go between "<" and ">", so
// those cannot appear in them either.
std::expected<void, ProtocolError> check_smtp_address(std::string_view address);

} // namespace orvan::protocol
