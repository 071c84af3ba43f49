#include "mail/outgoing.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/ulid.hpp"
#include "common/utf.hpp"
#include "mail/text_util.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

namespace orvan::mail {

namespace {

// Fixed for every message: a product word and a pseudo host name.
constexpr std::string_view kMessageIdSuffix = ".orvan@orvan.mail";
constexpr std::string_view kBoundaryPrefix = "----orvan-";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kBase64LineLength = 76;
// RFC 5322 section 2.1.1: no line may be longer than this, CRLF excluded.
constexpr std::size_t kMaxLineLength = 998;
// One encoded word is written whole, however long, as long as it leaves room
// on its line for the header name or parameter around it.
constexpr std::size_t kLongestSingleWord = 900;
// Beyond that the text is cut into words of RFC 2047's 75 characters: with
// the 12 characters of "=?utf-8?B?" and "?=" that leaves 63 base64
// characters, which carry 45 bytes in whole groups of three.
constexpr std::size_t kEncodedWordPayloadBytes = 45;
// Room for one segment of an RFC 2231 parameter continuation.
constexpr std::size_t kParameterSegmentLength = 60;

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// Splits UTF-8 text into runs of at most `max_bytes` bytes without cutting a
// character (a byte that is not valid UTF-8 counts as a character of its own).
template <typename F> void for_each_chunk(std::string_view text, std::size_t max_bytes, F&& f) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        next_utf8(text, next);
        if (next - start > max_bytes && pos > start) {
            f(text.substr(start, pos - start));
            start = pos;
        }
        pos = next;
    }
    if (pos > start)
        f(text.substr(start, pos - start));
}

std::string encoded_word(std::string_view text) {
    return "=?utf-8?B?" + base64_encode(as_bytes(text)) + "?=";
}

// Encoded words for any text, ASCII included: one word when it fits on a
// line, else short words on folded lines.
std::string encode_words(std::string_view value) {
    if ((value.size() + 2) / 3 * 4 + 12 <= kLongestSingleWord)
        return encoded_word(value);
    std::string out;
    for_each_chunk(value, kEncodedWordPayloadBytes, [&](std::string_view chunk) {
        if (!out.empty())
            out += "\r\n ";
        out += encoded_word(chunk);
    });
    return out;
}

// Undoes the quoting of an RFC 5322 quoted string ("..." with backslash escapes).
std::string unquote(std::string_view quoted) {
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size())
            ++i;
        out += quoted[i];
    }
    return out;
}

std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// One mailbox ("Name <addr>" or a bare address). A display name outside
// ASCII is written as encoded words, since raw UTF-8 in a header is not
// readable by every receiving system; an address outside ASCII cannot be
// encoded that way and stays as it is.
std::string encode_mailbox(std::string_view mailbox) {
    std::string_view trimmed = trim_ascii_space(mailbox);
    if (is_ascii(trimmed) || trimmed.empty() || trimmed.back() != '>')
        return std::string(trimmed);
    std::size_t open = trimmed.rfind('<');
    if (open == std::string_view::npos)
        return std::string(trimmed);
    std::string_view phrase = trim_ascii_space(trimmed.substr(0, open));
    std::string_view address = trimmed.substr(open);
    if (phrase.empty() || is_ascii(phrase))
        return std::string(trimmed);
    std::string name = phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"'
                           ? unquote(phrase)
                           : std::string(phrase);
    return encode_words(name) + " " + std::string(address);
}

// One recipient text as the compose form holds it; it may list several
// mailboxes separated by commas outside quotes and angle brackets.
std::string encode_address_text(std::string_view text) {
    if (is_ascii(text))
        return std::string(text);
    std::string out;
    bool quoted = false;
    bool escaped = false;
    int angle = 0;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        if (!out.empty())
            out += ", ";
        out += encode_mailbox(text.substr(start, end - start));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (escaped) {
            escaped = false;
        } else if (quoted) {
            if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == ',' && angle == 0) {
            flush(i);
            start = i + 1;
        }
    }
    flush(text.size());
    return out;
}

// Appends "Name: item1, item2, ..." and CRLF, folding between items only
// where the line would otherwise grow past the limit.
void append_list_header(std::string& out, std::string_view name,
                        std::span<const std::string> items) {
    out += name;
    out += ": ";
    std::size_t line_length = name.size() + 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string item = encode_address_text(items[i]);
        std::size_t first_line = item.find('\r') == std::string::npos ? item.size() : item.find('\r');
        if (i > 0) {
            if (line_length + 2 + first_line > kMaxLineLength) {
                out += ",\r\n ";
                line_length = 1;
            } else {
                out += ", ";
                line_length += 2;
            }
        }
        out += item;
        std::size_t last_break = item.rfind('\n');
        line_length = last_break == std::string::npos ? line_length + item.size()
                                                      : item.size() - last_break - 1;
    }
    out += kCrlf;
}

// The quoted-string form of a parameter value (RFC 2045 section 5.1).
std::string quote_parameter(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The RFC 2231 extended form of a file name parameter, percent-encoded
// UTF-8, cut into numbered continuations when it is long.
std::string rfc2231_parameter(std::string_view name, std::string_view value) {
    auto is_attr_char = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
    };
    std::vector<std::string> segments(1);
    for_each_chunk(value, 1, [&](std::string_view character) {
        std::string encoded;
        for (unsigned char c : character) {
            if (is_attr_char(c)) {
                encoded += char(c);
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                encoded += buf;
            }
        }
        if (segments.back().size() + encoded.size() > kParameterSegmentLength)
            segments.emplace_back();
        segments.back() += encoded;
    });
    std::string out;
    if (segments.size() == 1) {
        out = std::string(name) + "*=utf-8''" + segments[0];
        return out;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            out += ";\r\n ";
        out += std::string(name) + "*" + std::to_string(i) + "*=";
        if (i == 0)
            out += "utf-8''";
        out += segments[i];
    }
    return out;
}

std::string attachment_headers(const MimeAttachment& attachment) {
    std::string_view type = trim(attachment.mime_type);
    std::string mime_type = type.empty() ? "application/octet-stream" : std::string(type);
    // A short ASCII name is written in quotes in both parameters. Anything
    // else is encoded: encoded words in the Content-Type name (what older
    // readers look at) and RFC 2231 in the Content-Disposition filename.
    bool plain = is_ascii(attachment.filename) &&
                 attachment.filename.size() + 64 < kMaxLineLength - mime_type.size();
    std::string out = "Content-Type: " + mime_type + "; name=";
    out += plain ? quote_parameter(attachment.filename)
                 : concat({"\"", encode_words(attachment.filename), "\""});
    out += kCrlf;
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; ";
    out += plain ? "filename=" + quote_parameter(attachment.filename)
                 : rfc2231_parameter("filename", attachment.filename);
    out += kCrlf;
    return out;
}

struct Composition {
    std::string_view from;
    std::span<const std::string> to;
    std::span<const std::string> cc;
    std::string_view subject;
    std::string_view body;
    std::span<const MimeAttachment> attachments;
    const ThreadHeaders& thread;
};

std::expected<void, OutgoingError> check_headers(const Composition& c) {
    if (has_cr_lf_or_nul(c.from))
        return std::unexpected(OutgoingError::unsafe_header_value("From"));
    for (const auto& to : c.to)
        if (has_cr_lf_or_nul(to))
            return std::unexpected(OutgoingError::unsafe_header_value("To"));
    for (const auto& cc : c.cc)
        if (has_cr_lf_or_nul(cc))
            return std::unexpected(OutgoingError::unsafe_header_value("Cc"));
    if (has_cr_lf_or_nul(c.subject))
        return std::unexpected(OutgoingError::unsafe_header_value("Subject"));
    for (const auto& a : c.attachments) {
        if (has_cr_lf_or_nul(a.filename))
            return std::unexpected(OutgoingError::unsafe_header_value("attachment file name"));
        if (has_cr_lf_or_nul(a.mime_type))
            return std::unexpected(OutgoingError::unsafe_header_value("attachment type"));
    }
    // An id is written as it is: anything but one msg-id could end the line
    // or bring a header of its own.
    if (!c.thread.in_reply_to.empty() && !is_single_msg_id(c.thread.in_reply_to))
        return std::unexpected(OutgoingError::unsafe_header_value("In-Reply-To"));
    for (const auto& id : c.thread.references)
        if (!is_single_msg_id(id))
            return std::unexpected(OutgoingError::unsafe_header_value("References"));
    return {};
}

// "References: <a> <b> ..." and CRLF, folded between ids where the line
// would otherwise grow past the limit.
void append_references(std::string& out, std::span<const std::string> ids) {
    constexpr std::string_view name = "References:";
    out += name;
    std::size_t line_length = name.size();
    for (const auto& id : ids) {
        if (line_length + 1 + id.size() > kMaxLineLength) {
            out += "\r\n";
            line_length = 0;
        }
        out += ' ';
        out += id;
        line_length += 1 + id.size();
    }
    out += kCrlf;
}

std::expected<std::string, OutgoingError> ulid() {
    auto id = new_ulid();
    if (!id)
        return std::unexpected(OutgoingError::randomness(id.error().text()));
    return std::move(*id);
}

// Header lines From to MIME-Version, in their fixed order.
std::string common_headers(const Composition& c, std::string_view date,
                           std::string_view message_id) {
    std::string out;
    out += "From: " + encode_address_text(c.from) + "\r\n";
    if (!c.to.empty())
        append_list_header(out, "To", c.to);
    if (!c.cc.empty())
        append_list_header(out, "Cc", c.cc);
    std::string_view subject_prefix = "Subject: ";
    // An ASCII subject too long for one line goes out as encoded words,
    // which may be folded, rather than as a line no server has to accept.
    std::string subject = subject_prefix.size() + c.subject.size() > kMaxLineLength
                              ? encode_words(c.subject)
                              : encode_header_value(c.subject);
    out += std::string(subject_prefix) + subject + "\r\n";
    out += "Date: " + std::string(date) + "\r\n";
    out += "Message-ID: " + std::string(message_id) + "\r\n";
    if (!c.thread.in_reply_to.empty())
        out += "In-Reply-To: " + c.thread.in_reply_to + "\r\n";
    if (!c.thread.references.empty())
        append_references(out, c.thread.references);
    out += "MIME-Version: 1.0\r\n";
    return out;
}

constexpr std::string_view kTextPartHeaders =
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n";

std::expected<OutgoingMessage, OutgoingError> build(const Composition& c, bool multipart) {
    if (auto checked = check_headers(c); !checked)
        return std::unexpected(checked.error());
    std::string date = format_rfc2822_date();
    auto id = ulid();
    if (!id)
        return std::unexpected(id.error());
    std::string message_id = "<" + *id + std::string(kMessageIdSuffix) + ">";
    std::string out = common_headers(c, date, message_id);
    if (!multipart) {
        out += kTextPartHeaders;
        out += kCrlf;
        out += wrap_base64(as_bytes(c.body));
        out += kCrlf;
        return OutgoingMessage{std::move(out), std::move(message_id)};
    }
    auto boundary_id = ulid();
    if (!boundary_id)
        return std::unexpected(boundary_id.error());
    std::string boundary = std::string(kBoundaryPrefix) + *boundary_id;
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\n";
    out += kTextPartHeaders;
    out += kCrlf;
    out += wrap_base64(as_bytes(c.body));
    out += kCrlf;
    for (const auto& attachment : c.attachments) {
        out += "--" + boundary + "\r\n";
        out += attachment_headers(attachment);
        out += kCrlf;
        out += wrap_base64(attachment.data);
        out += kCrlf;
    }
    out += "--" + boundary + "--\r\n";
    return OutgoingMessage{std::move(out), std::move(message_id)};
}

} // namespace

std::string OutgoingError::text() const {
    switch (kind_) {
    case OutgoingErrorKind::UnsafeHeaderValue:
        return "The " + detail_ +
               " contains a line break or a NUL character, which a message header cannot hold.";
    case OutgoingErrorKind::Randomness:
        return "Could not create a message identifier: " + detail_;
    }
    return detail_;
}

std::string encode_header_value(std::string_view value) {
    if (is_ascii(value))
        return std::string(value);
    return encode_words(value);
}

std::string format_rfc2822_date_at(std::int64_t unix_ms) {
    using namespace std::chrono;
    static constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t seconds = unix_ms < 0 ? 0 : unix_ms / 1000;
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %d %02d:%02d:%02d +0000", kWeekdays[days % 7],
                  unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                  int(second_of_day / 3600), int(second_of_day / 60 % 60),
                  int(second_of_day % 60));
    return buf;
}

std::string format_rfc2822_date() { return format_rfc2822_date_at(now_unix_ms()); }

std::string wrap_base64(ByteView data) {
    std::string encoded = base64_encode(data);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / kBase64LineLength * 2);
    for (std::size_t i = 0; i < encoded.size(); i += kBase64LineLength) {
        if (i > 0)
            out += kCrlf;
        out.append(encoded, i, kBase64LineLength);
    }
    return out;
}

bool is_single_msg_id(std::string_view text) {
    if (text.size() < 3 || text.size() > kMaxLineLength - 16 || text.front() != '<' ||
        text.back() != '>')
        return false;
    for (unsigned char c : text.substr(1, text.size() - 2))
        if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>')
            return false;
    return true;
}

std::expected<OutgoingMessage, OutgoingError>
build_text_message(std::string_view from, std::span<const std::string> to,
                   std::span<const std::string> cc, std::string_view subject, std::string_view body,
                   const ThreadHeaders& thread) {
    return build(Composition{from, to, cc, subject, body, {}, thread}, false);
}

std::expected<OutgoingMessage, OutgoingError>
build_multipart_message(std::string_view from, std::span<const std::string> to,
                        std::span<const std::string> cc, std::string_view subject,
                        std::string_view body, std::span<const MimeAttachment> attachments,
                        const ThreadHeaders& thread) {
    return build(Composition{from, to, cc, subject, body, attachments, thread}, true);
}

} // namespace orvan::mail
