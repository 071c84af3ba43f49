#pragma once

// The attachment list of a received message, with IMAP part numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

// What naming an attachment needs from one part's header lines.
struct PartHeaders {
    std::optional<std::string> disposition_filename; // as written, extended form preferred
    std::optional<std::string> type_name;            // Content-Type name= as written
    std::optional<std::string> content_id;           // without angle brackets
    bool says_inline = false;
    bool says_attachment = false;
};

struct AttachmentInfo {
    std::string filename;          // decoded; empty when the part names none
    std::string mime_type;         // as written, else "application/octet-stream"
    std::string part_path;         // IMAP section ("1", "2.1"); "" for a whole single part
    std::string transfer_encoding; // ASCII lower case, "7bit" when not given
    std::optional<std::string> content_id;
    std::int64_t size = 0; // bytes after transfer decoding
    bool is_inline = false;

    bool operator==(const AttachmentInfo&) const = default;
};

// The value of parameter `name` in a header value; an extended (name*=)
// value wins over a plain one and is returned as written.
std::optional<std::string> header_param(std::string_view value, std::string_view name);

PartHeaders parse_part_headers(const std::vector<std::string>& header_lines);

struct MimePart;

// The listing of one part: its decoded file name, type, encoding and the
// size of its body after transfer decoding.
AttachmentInfo make_attachment_info(const MimePart& part, const PartHeaders& headers,
                                    std::string path);

// Depth first, parts in input order.
std::vector<AttachmentInfo> list_attachments(std::string_view raw);

// True exactly when list_attachments would list something.
bool has_attachments(std::string_view raw);

} // namespace orvan::mail
