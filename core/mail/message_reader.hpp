#pragma once

// Reading a received message whose header is known: a message fetched from
// the server (header section and text section) or a whole message file. The
// top-level header names the body's type, charset, transfer encoding and
// boundary, and each part's own header does the same for the part, so
// nothing here is guessed from the look of the text, save one thing: a body
// that declares no type and is a whole HTML page is read as HTML. Text whose
// header is unknown (a stored body) goes through the line-based readers of
// body.hpp and attachments.hpp instead.

#include "mail/attachments.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::mail {

struct MessageContent {
    std::string text;                        // plain text body, trimmed; empty when none
    std::optional<std::string> html;         // the HTML body, when the message has one
    std::vector<AttachmentInfo> attachments; // depth first, IMAP part numbers
    // The charset the message declares for its text: the top-level one, else
    // that of the first part that names one. Header text in raw 8-bit bytes
    // is read in it.
    std::optional<std::string> charset;
};

// A header value split into its leading value and its parameters (RFC 2045):
// parameter names in ASCII lower case, quoted values unquoted.
struct HeaderParams {
    std::string value;
    std::vector<std::pair<std::string, std::string>> params;

    // The first parameter of that name (compared in ASCII lower case).
    std::optional<std::string> param(std::string_view name) const;
};
HeaderParams parse_header_params(std::string_view value);

// The header lines of a header section: up to its first empty line, or up
// to the first line that is neither a field nor a continuation of one.
std::vector<std::string> header_section_lines(std::string_view header);

// The raw value of the first field `name` (ASCII case ignored) among header
// lines, unfolded (line breaks removed) and trimmed; bytes as sent.
std::optional<std::string> header_field(const std::vector<std::string>& header_lines,
                                        std::string_view name);

// `header` is the header section (with or without its closing empty line),
// `body` the text after it.
MessageContent read_message(std::string_view header, std::string_view body);

// A whole message: the header runs to the first empty line.
MessageContent read_message(std::string_view raw);

// A message file without the "From " line an mbox puts before each message,
// which many mail programs keep when they save one message to a file. Only
// a first line of that form goes; any other text is returned whole.
std::string_view without_mbox_from_line(std::string_view raw);

// Receives each attachment read_message lists, as it is found, with its
// content after transfer decoding: only one is held at a time.
using AttachmentVisitor = std::function<void(const AttachmentInfo&, std::string)>;

// read_message that also hands each attachment's content to `visit`.
MessageContent read_message_with_content(std::string_view raw, const AttachmentVisitor* visit);

// Text whose header is unknown, through the line-based readers.
MessageContent read_headerless(std::string_view text);

} // namespace orvan::mail
