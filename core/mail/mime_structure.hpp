#pragma once

// A line-based reader of MIME structure. It needs no top-level header block:
// the multipart boundary is found from the delimiter lines themselves, so a
// whole message, a body fetched without its headers and a stored body text
// are all read the same way. Byte strings are held in std::string and are
// never decoded as a whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

// How deep the readers follow nested multiparts; deeper levels are left
// unread, so crafted input cannot exhaust the stack.
inline constexpr int kMaxMimeDepth = 32;

struct PartFields {
    std::optional<std::string> content_type; // without parameters, trimmed, case kept
    std::optional<std::string> charset;
    std::optional<std::string> transfer_encoding; // ASCII lower case
};

struct MimePart {
    std::vector<std::string> header_lines; // raw, not unfolded, none empty
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> charset;
    std::optional<std::string> transfer_encoding;
    bool is_attachment = false; // a header line declares Content-Disposition: attachment
};

// Cut at LF; a CR before the LF is dropped; no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view input);

// The value of `header` when it is the field `name` (ASCII case ignored, no
// space before the colon), trimmed.
std::optional<std::string> header_value(std::string_view header, std::string_view name);

PartFields read_part_fields(const std::vector<std::string>& header_lines);
bool disposition_is_attachment(const std::vector<std::string>& header_lines);

// The boundary named by the delimiter lines: the first candidate that occurs
// on at least two lines (opening or closing form).
std::optional<std::string> detect_boundary(std::string_view input);

// The parts between delimiter lines; a part no delimiter closes is dropped.
std::vector<MimePart> split_multipart(std::string_view input, std::string_view boundary);

// The fields of an input that begins with a short header block (at most nine
// lines, then an empty line); absent otherwise.
std::optional<PartFields> single_part_fields(std::string_view input);

// The whole input as one part; meant for input single_part_fields accepted.
MimePart whole_body_part(std::string_view input);

bool is_multipart(const MimePart& part);
bool is_text_plain(const MimePart& part);
bool is_text_html(const MimePart& part);

} // namespace orvan::mail
