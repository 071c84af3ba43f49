/*
 * Turns SMTP reply bytes into structured results and builds the bytes a client sends back, without
 * touching a connection. Raw lines pass through parse_smtp_reply_line into SmtpReplyBuilder, which
 * holds the texts between calls until a final line yields the whole reply. The lines of an EHLO
 * reply can then go to parse_ehlo, and its result to choose_auth_mechanism. The remaining
 * functions are independent of that path: they frame message data, encode PLAIN credentials and
 * reject address characters that would break a command. Failures come back as ProtocolError
 * values.
 */
#include "protocol/smtp_reply.hpp"

#include "common/base64.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/utf.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/wire_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace orvan::protocol {

namespace {

std::unexpected<ProtocolError> fail(ProtocolErrorKind kind, std::string text) {
    return std::unexpected(ProtocolError{kind, std::move(text)});
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Runs of blanks count as one separator, and leading or trailing blanks give no empty token. The
// views point into s, so its storage must outlive the result.
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i]))
            ++i;
        std::size_t start = i;
        while (i < s.size() && !is_blank(s[i]))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

} // namespace

// A reply without texts still shows the space after its code: "250 ".
std::string SmtpReply::display() const {
    return std::to_string(code) + " " + join(lines, " / ");
}

// The length is checked on the raw bytes, before decoding allocates anything for them.
std::expected<SmtpReplyLine, ProtocolError> parse_smtp_reply_line(ByteView raw) {
    if (raw.size() > kSmtpMaxReplyLine)
        return fail(ProtocolErrorKind::Protocol, "SMTP 回复行过长");
    std::string decoded = utf8_lossy(as_text(raw));
    std::string_view line = trim_white_space_end(decoded);
    if (line.size() < 3 || !is_ascii_digit(line[0]) || !is_ascii_digit(line[1]) ||
        !is_ascii_digit(line[2]))
        return fail(ProtocolErrorKind::Protocol, "SMTP 回复异常: " + std::string(line));
    SmtpReplyLine out;
    // Three checked digits give at most 999, so the cast cannot lose anything.
    out.code =
        static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
    // The fourth character is a separator whatever it is; only "-" means
    // more lines follow.
    if (line.size() > 3) {
        std::size_t after = 3;
        next_utf8(line, after);
        out.last = line[3] != '-';
        // A continuation line always carries a text, even an empty one, while a final line with
        // nothing after the separator carries none. So "250-" yields "" and "250" yields no text.
        if (!out.last || after < line.size())
            out.text = std::string(line.substr(after));
    } else {
        out.last = true;
    }
    return out;
}

// The finished reply takes its code from the final line; the codes of earlier lines are not
// compared with it.
std::expected<std::optional<SmtpReply>, ProtocolError> SmtpReplyBuilder::add_line(ByteView raw) {
    auto parsed = parse_smtp_reply_line(raw);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    if (parsed->text)
        lines_.push_back(std::move(*parsed->text));
    if (!parsed->last) {
        // Checked only while more lines are due: the continuation line that brings the count to
        // 512 fails, so a completed reply holds at most 512 texts.
        if (lines_.size() >= kSmtpMaxReplyLines)
            return fail(ProtocolErrorKind::Protocol, "SMTP 回复行数过多");
        return std::optional<SmtpReply>{};
    }
    SmtpReply reply{parsed->code, std::move(lines_)};
    // A moved-from vector has no guaranteed content, so it is emptied before the next reply starts
    // collecting.
    lines_.clear();
    return std::optional<SmtpReply>{std::move(reply)};
}

std::string_view auth_mechanism_name(AuthMechanism m) {
    switch (m) {
    case AuthMechanism::Plain:
        return "PLAIN";
    case AuthMechanism::Login:
        return "LOGIN";
    case AuthMechanism::Xoauth2:
        return "XOAUTH2";
    case AuthMechanism::CramMd5:
        return "CRAM-MD5";
    }
    return "";
}

SmtpCapabilities parse_ehlo(const std::vector<std::string>& lines) {
    // A mechanism missing from this list is never recognised, even if it has a name.
    static constexpr std::array kMechanisms{AuthMechanism::Plain, AuthMechanism::Login,
                                            AuthMechanism::Xoauth2, AuthMechanism::CramMd5};
    SmtpCapabilities caps;
    for (const std::string& raw : lines) {
        std::string_view trimmed = trim_white_space(raw);
        caps.lines.emplace_back(trimmed);
        std::string upper = ascii_upper(trimmed);
        std::string_view line = upper;
        if (line == "STARTTLS") {
            caps.starttls = true;
        } else if (line.starts_with("SIZE")) {
            // "SIZE 1000" leaves "1000" as the first token. With no token, or one that does not
            // parse, a size from an earlier line stays.
            auto tokens = split_white(trim_white_space(line.substr(4)));
            std::optional<std::uint64_t> parsed;
            if (!tokens.empty())
                parsed = parse_imap_u64(tokens.front());
            if (parsed) {
                std::uint64_t value = *parsed;
                // RFC 1870: 0 means there is no fixed maximum.
                if (value > 0)
                    caps.size = value;
                else
                    caps.size.reset();
            }
        } else if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
            // Both prefixes are five characters long, so one offset serves "AUTH PLAIN" and
            // "AUTH=PLAIN". A mechanism named twice is stored once, at its first position.
            for (std::string_view token : split_white(line.substr(5))) {
                for (AuthMechanism m : kMechanisms) {
                    if (token == auth_mechanism_name(m) &&
                        std::find(caps.auth.begin(), caps.auth.end(), m) == caps.auth.end())
                        caps.auth.push_back(m);
                }
            }
        } else if (line == "PIPELINING") {
            caps.pipelining = true;
        } else if (line == "8BITMIME") {
            caps.eightbitmime = true;
        } else if (line == "SMTPUTF8") {
            caps.smtputf8 = true;
        }
    }
    return caps;
}

std::expected<AuthMechanism, ProtocolError> choose_auth_mechanism(const SmtpCapabilities& caps) {
    auto has = [&](AuthMechanism m) {
        return std::find(caps.auth.begin(), caps.auth.end(), m) != caps.auth.end();
    };
    if (has(AuthMechanism::Login))
        return AuthMechanism::Login;
    if (has(AuthMechanism::Plain))
        return AuthMechanism::Plain;
    // Mechanisms offered but unusable give Unsupported; none recognised at all gives Auth, with
    // the server's lines quoted to help diagnosis.
    if (!caps.auth.empty()) {
        std::vector<std::string> names;
        for (AuthMechanism m : caps.auth)
            names.emplace_back(auth_mechanism_name(m));
        return fail(ProtocolErrorKind::Unsupported, "服务器仅宣告暂不支持的 AUTH 机制（" +
                                                        join(names, " ") +
                                                        "）；XOAUTH2 分支预留，CRAM-MD5 未实现");
    }
    std::string listed = caps.lines.empty() ? std::string("（空）") : join(caps.lines, "; ");
    return fail(ProtocolErrorKind::Auth, "服务器未宣告 AUTH 机制（EHLO 扩展清单：" + listed + "）");
}

Bytes dot_stuff(ByteView message) {
    Bytes out;
    out.reserve(message.size() + 16);
    // The start of the data counts as a line start, so a leading dot is doubled too. "a\n.b"
    // becomes "a\n..b".
    bool line_start = true;
    for (std::uint8_t b : message) {
        if (line_start && b == '.')
            out.push_back('.');
        out.push_back(b);
        line_start = b == '\n';
    }
    return out;
}

Bytes smtp_data_payload(ByteView message) {
    Bytes out = dot_stuff(message);
    // Only a full CR LF counts: "a\n" gains another CR LF before the dot, and an empty message
    // becomes "\r\n.\r\n".
    bool crlf_end = out.size() >= 2 && out[out.size() - 2] == '\r' && out.back() == '\n';
    if (!crlf_end) {
        out.push_back('\r');
        out.push_back('\n');
    }
    out.push_back('.');
    out.push_back('\r');
    out.push_back('\n');
    return out;
}

std::string smtp_plain_response(std::string_view user, std::string_view secret) {
    // The two extra bytes are the NULs, and the writes below fill the buffer exactly: user "u" and
    // secret "pw" take 5 bytes.
    SecretBytes raw(user.size() + secret.size() + 2);
    std::size_t i = 0;
    raw.data()[i++] = 0;
    for (char c : user)
        raw.data()[i++] = static_cast<std::uint8_t>(c);
    raw.data()[i++] = 0;
    for (char c : secret)
        raw.data()[i++] = static_cast<std::uint8_t>(c);
    return base64_encode(raw.view());
}

// Only these five characters are refused; an empty address passes, and no other syntax is checked.
std::expected<void, ProtocolError> check_smtp_address(std::string_view address) {
    for (char c : address) {
        if (c == '\r' || c == '\n' || c == '\0' || c == '<' || c == '>')
            return fail(ProtocolErrorKind::Protocol, "地址含非法字符（CR、LF、NUL 或尖括号）");
    }
    return {};
}

} // namespace orvan::protocol
