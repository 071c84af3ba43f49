#pragma once

// Choice and decoding of the text and HTML bodies of a received message, and
// repair of stored body texts that hold raw MIME source instead of text.

#include "mail/mime_structure.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail {

struct RepairedBody {
    std::string text;
    std::optional<std::string> html;
};

// Undoes the part's transfer encoding, then its charset (UTF-8 when absent or
// unknown; a byte-order mark wins).
std::string decode_part_body(const MimePart& part);

// The plain text of a message (whole, headerless or stored); empty when
// nothing is found.
std::string extract_text_body(std::string_view raw);

// The HTML body of a message, when it has one.
std::optional<std::string> extract_html_body(std::string_view raw);

// Whether a stored body text is MIME source rather than a body.
bool looks_like_raw_mime(std::string_view body);

// Whether a stored HTML body is MIME source (a header block or delimiter
// lines, then the parts) rather than markup. HTML starts with markup, and
// what its markup shows (a <pre> quoting a "Content-Type: ...; boundary="
// line, say) is text of the page, not structure of the message.
bool html_is_raw_mime(std::string_view html);

// Strips a leading header block from such a body and extracts text and HTML again.
RepairedBody repair_raw_body(std::string_view body);

} // namespace orvan::mail
