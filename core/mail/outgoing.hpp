#pragma once

#include "common/bytes.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

// One file to attach to an outgoing message.
struct MimeAttachment {
    std::string filename;  // as the user's file had it
    std::string mime_type; // may be empty
    Bytes data;
};

// The bytes stored in the outbox and sent over SMTP, and the Message-ID
// written in them (with its angle brackets).
struct OutgoingMessage {
    std::string source;
    std::string message_id;
};

enum class OutgoingErrorKind {
    // A header value holds CR, LF or NUL, which would end the header line
    // early and let the value write headers of its own.
    UnsafeHeaderValue,
    // No random bytes for the Message-ID or the boundary.
    Randomness,
};

class [[nodiscard]] OutgoingError {
public:
    static OutgoingError unsafe_header_value(std::string field) {
        return {OutgoingErrorKind::UnsafeHeaderValue, std::move(field)};
    }
    static OutgoingError randomness(std::string detail) {
        return {OutgoingErrorKind::Randomness, std::move(detail)};
    }

    OutgoingErrorKind kind() const { return kind_; }
    // For UnsafeHeaderValue the field that was refused ("Subject", "To", ...).
    const std::string& detail() const { return detail_; }
    bool is_unsafe_header_value() const { return kind_ == OutgoingErrorKind::UnsafeHeaderValue; }

    // The message the user sees.
    std::string text() const;

private:
    OutgoingError(OutgoingErrorKind kind, std::string detail)
        : kind_(kind), detail_(std::move(detail)) {}

    OutgoingErrorKind kind_;
    std::string detail_;
};

// What ties a reply to the conversation it answers: the In-Reply-To id and
// the References ids, oldest first, each a whole msg-id with its angle
// brackets. Empty for a message that answers none.
struct ThreadHeaders {
    std::string in_reply_to;
    std::vector<std::string> references;
};

// Whether the text is one msg-id as a header carries it: "<", at least one
// printable ASCII character other than "<", ">" and white space, ">".
bool is_single_msg_id(std::string_view text);

// A single-part text/plain message. `from` is the whole From value, the
// recipient texts are written as given (joined by ", "); blind copies are
// never passed here.
std::expected<OutgoingMessage, OutgoingError>
build_text_message(std::string_view from, std::span<const std::string> to,
                   std::span<const std::string> cc, std::string_view subject, std::string_view body,
                   const ThreadHeaders& thread = {});

// A multipart/mixed message: the text part, then each attachment in order.
std::expected<OutgoingMessage, OutgoingError>
build_multipart_message(std::string_view from, std::span<const std::string> to,
                        std::span<const std::string> cc, std::string_view subject,
                        std::string_view body, std::span<const MimeAttachment> attachments,
                        const ThreadHeaders& thread = {});

// ASCII text comes back unchanged; anything else becomes one
// "=?utf-8?B?...?=" word, or, when that word would not fit on a header line,
// words of at most 75 characters joined by CRLF and a space.
std::string encode_header_value(std::string_view value);

// The current time as an RFC 5322 date in UTC ("Thu, 01 Jan 1970 00:00:00 +0000").
std::string format_rfc2822_date();
// The same for a given time; times before 1970 count as 1970-01-01T00:00:00Z.
std::string format_rfc2822_date_at(std::int64_t unix_ms);

// Base64 in lines of 76 characters joined by CRLF, no CRLF after the last.
std::string wrap_base64(ByteView data);

} // namespace orvan::mail
