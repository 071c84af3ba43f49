/*
 * Finds the attachments in a raw mail message and describes them by name, type, size and position.
 * One recursive walk serves both the full listing and the quick yes-or-no question; the visitor
 * passed in decides whether it goes on. Header lines are unfolded and reduced to the few fields
 * needed, and the file name is then chosen and decoded from those.
 */
#include "mail/attachments.hpp"

#include "mail/charset.hpp"
#include "mail/header_words.hpp"
#include "mail/mime_structure.hpp"
#include "mail/text_util.hpp"
#include "mail/transfer_encoding.hpp"

namespace orvan::mail {

namespace {

// Expects an equals sign after the prefix, with optional spaces, then strips the quotes. For
// filename = "a.pdf" and a prefix of 8 it returns a.pdf. Returning nothing for other text also
// rejects longer names that merely share the prefix, such as filenames=x. An empty value counts as
// absent.
std::optional<std::string> param_value(std::string_view original, std::size_t prefix_len) {
    std::string_view rest = trim_start(original.substr(prefix_len));
    if (!rest.starts_with('='))
        return std::nullopt;
    std::string_view v = trim(rest.substr(1));
    while (!v.empty() && v.front() == '"')
        v.remove_prefix(1);
    while (!v.empty() && v.back() == '"')
        v.remove_suffix(1);
    if (v.empty())
        return std::nullopt;
    return std::string(v);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Yields raw bytes in the sender's charset, so the result still needs decoding. %E5 becomes 14 *
// 16 + 5 = 229. A percent sign without two hex digits after it is kept as it is, so "100%"
// survives.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string name_from_type(const PartHeaders& h) {
    if (!h.type_name)
        return {};
    if (has_encoded_word(*h.type_name))
        return decode_encoded_words(*h.type_name);
    return *h.type_name;
}

// The disposition's file name comes before the content type's name, which serves when the first is
// absent or decodes to nothing. The result is empty if neither gives a name.
std::string attachment_filename(const PartHeaders& h) {
    if (!h.disposition_filename)
        return name_from_type(h);
    const std::string& df = *h.disposition_filename;
    if (std::size_t quotes = df.find("''"); quotes != std::string::npos) {
        // RFC 2231: charset''percent-encoded bytes.
        auto encoding = resolve_label(trim(std::string_view(df).substr(0, quotes)));
        std::string bytes = percent_decode(std::string_view(df).substr(quotes + 2));
        return decode_bytes(bytes, encoding.value_or(Encoding::Utf8));
    }
    if (has_encoded_word(df)) {
        std::string decoded = decode_encoded_words(df);
        return decoded.empty() ? name_from_type(h) : decoded;
    }
    return df;
}

// Inside a multipart message, any part other than plain or HTML text is listed even if not marked
// as an attachment, for example an inline image.
bool walk_lists(const MimePart& part) {
    return part.is_attachment || !(is_text_plain(part) || is_text_html(part));
}

// The rule for a message without parts is narrower than walk_lists: a missing content type means
// ordinary text, and any text/ type is left out unless the part is marked as an attachment.
bool single_part_is_attachment(const MimePart& part) {
    if (part.is_attachment)
        return true;
    return part.content_type &&
           (part.content_type->size() < 5 || !ascii_lower(*part.content_type).starts_with("text/"));
}

// Returns false when `input` has no boundary. `visit` sees each listed part
// with its path and returns false to stop the walk early.
template <typename Visit>
bool walk_parts(std::string_view input, const std::string& parent, int depth, Visit& visit,
                bool& stop) {
    auto boundary = detect_boundary(input);
    if (!boundary)
        return false;
    int n = 0;
    for (const auto& part : split_multipart(input, *boundary)) {
        // Set by the visitor or by a nested walk. The result is still true, since a boundary was
        // found and the caller must not treat the message as a single part.
        if (stop)
            return true;
        // Text parts and containers are counted too, so paths reflect the real structure: a PDF
        // after the text body is "2", and the second part inside a first container is "1.2".
        ++n;
        std::string path = parent.empty() ? std::to_string(n) : parent + "." + std::to_string(n);
        if (is_multipart(part)) {
            // Deeper levels are left unwalked rather than risking the stack.
            if (depth < kMaxMimeDepth)
                walk_parts(part.body, path, depth + 1, visit, stop);
            continue;
        }
        if (walk_lists(part) && !visit(part, std::move(path)))
            stop = true;
    }
    return true;
}

template <typename Visit> void walk_message(std::string_view raw, Visit visit) {
    bool stop = false;
    // Once a boundary is found the walk is final, even if it listed nothing. The single-part rule
    // applies only without one, and that part gets an empty path.
    if (walk_parts(raw, std::string(), 0, visit, stop))
        return;
    if (!single_part_fields(raw))
        return;
    MimePart part = whole_body_part(raw);
    if (single_part_is_attachment(part))
        visit(part, std::string());
}

} // namespace

AttachmentInfo make_attachment_info(const MimePart& part, const PartHeaders& headers,
                                    std::string path) {
    AttachmentInfo info;
    info.filename = attachment_filename(headers);
    info.mime_type = part.content_type && !part.content_type->empty() ? *part.content_type
                                                                      : "application/octet-stream";
    info.part_path = std::move(path);
    info.transfer_encoding = part.transfer_encoding.value_or("7bit");
    info.content_id = headers.content_id;
    // This is the decoded length, so the whole body is decoded just to measure it.
    info.size = static_cast<std::int64_t>(
        decode_transfer_encoding(part.transfer_encoding.value_or(""), part.body).size());
    // If the header mentions both, attachment wins.
    info.is_inline = headers.says_inline && !headers.says_attachment;
    return info;
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
    const std::string lname = ascii_lower(name);
    std::optional<std::string> extended, plain;
    std::size_t start = 0;
    for (;;) {
        std::size_t semi = value.find(';', start);
        std::string_view seg = trim(value.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        // Used for matching only; the value is cut from the original segment to keep its letter
        // case.
        std::string lower = ascii_lower(seg);
        if (lower.starts_with(lname + "*")) {
            if (auto v = param_value(seg, lname.size() + 1))
                extended = std::move(v);
        } else if (lower.starts_with(lname)) {
            if (auto v = param_value(seg, lname.size()))
                plain = std::move(v);
        }
        if (semi == std::string_view::npos)
            break;
        start = semi + 1;
    }
    return extended ? extended : plain;
}

PartHeaders parse_part_headers(const std::vector<std::string>& header_lines) {
    std::vector<std::string> headers;
    for (const auto& raw : header_lines) {
        std::string line = decode_utf8_lossy(raw);
        // A line that starts with a space or tab continues the previous header and is joined to it
        // by one space. Parameters often sit on such lines, so this must happen before the parsing
        // below.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            headers.back() += ' ';
            headers.back() += trim(line);
        } else {
            headers.emplace_back(trim_end(line));
        }
    }
    PartHeaders out;
    for (const auto& h : headers) {
        std::string_view t = trim(h);
        if (t.empty())
            continue;
        std::string lower = ascii_lower(t);
        std::size_t colon = t.find(':');
        std::string_view value = colon == std::string_view::npos ? "" : t.substr(colon + 1);
        // The colon is part of the match, so the value is never taken from a line without one. A
        // later header of the same kind overwrites what an earlier one set.
        if (lower.starts_with("content-disposition:")) {
            std::string lv = ascii_lower(value);
            out.says_attachment = lv.find("attachment") != std::string::npos;
            out.says_inline = lv.find("inline") != std::string::npos;
            out.disposition_filename = header_param(value, "filename");
        } else if (lower.starts_with("content-id:")) {
            std::string_view id = trim(value);
            // Removes the surrounding angle brackets, so <logo1> is stored as logo1.
            while (!id.empty() && (id.front() == '<' || id.front() == '>'))
                id.remove_prefix(1);
            while (!id.empty() && (id.back() == '<' || id.back() == '>'))
                id.remove_suffix(1);
            out.content_id = std::string(id);
        } else if (lower.starts_with("content-type:")) {
            out.type_name = header_param(value, "name");
        }
    }
    return out;
}

std::vector<AttachmentInfo> list_attachments(std::string_view raw) {
    std::vector<AttachmentInfo> list;
    walk_message(raw, [&](const MimePart& part, std::string path) {
        list.push_back(
            make_attachment_info(part, parse_part_headers(part.header_lines), std::move(path)));
        return true;
    });
    return list;
}

bool has_attachments(std::string_view raw) {
    bool found = false;
    walk_message(raw, [&](const MimePart&, std::string) {
        found = true;
        // Stops at the first hit, without parsing headers or decoding a body as the full listing
        // does.
        return false;
    });
    return found;
}

} // namespace orvan::mail
