/*
 * Picks the text and HTML bodies out of message source, decodes them to UTF-8, and tells stored
 * bodies that hold MIME source from ordinary ones. Both extractors look for a boundary first, walk
 * the parts recursively within kMaxMimeDepth, and otherwise read the input as a single part or as
 * bare content. Parts chosen by type are decoded through decode_part_body, while headerless HTML
 * goes through first_html_body. The detectors only answer yes or no; repair_raw_body cuts off a
 * leading header block and runs both extractors on what is left.
 */
#include "mail/body.hpp"

#include "common/text.hpp"

#include "mail/charset.hpp"
#include "mail/html_text.hpp"
#include "mail/mime_parser.hpp"
#include "mail/text_util.hpp"
#include "mail/transfer_encoding.hpp"

#include <algorithm>

namespace orvan::mail {

namespace {

constexpr std::string_view kHtmlWrapper =
    "Content-Type: text/html; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n";

// Compared with lower-cased text. A marker without its closing bracket also matches tags with
// attributes, so "<p" finds "<p class=" and "<pre" alike, while the blank in "<a " keeps "<abbr"
// from matching.
constexpr std::string_view kHtmlMarkers[] = {"<html", "<body", "<p",     "<div", "<br",
                                             "<span", "<a ",   "<table", "<b>",  "<i>",
                                             "<h1",   "<h2",   "<ul",    "<ol",  "<font"};

std::string join_crlf(const std::vector<std::string>& items, bool trim_each) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += "\r\n";
        out += trim_each ? std::string(trim(items[i])) : items[i];
    }
    return std::string(trim(out));
}

// Plain text wins over converted HTML at each level. A nested multipart's result joins the plain
// list whatever it was made from, so text converted from HTML further down also takes precedence
// over this level's own HTML parts.
std::string extract_text(std::string_view raw, int depth) {
    auto boundary = detect_boundary(raw);
    if (!boundary) {
        if (!single_part_fields(raw))
            return std::string(trim(decode_utf8_lossy(raw)));
        MimePart part = whole_body_part(raw);
        if (is_text_html(part))
            return html_to_text(decode_part_body(part));
        return std::string(trim(decode_part_body(part)));
    }
    std::vector<std::string> plain, converted;
    for (const auto& part : split_multipart(raw, *boundary)) {
        if (is_multipart(part)) {
            if (depth >= kMaxMimeDepth)
                continue;
            std::string nested = extract_text(part.body, depth + 1);
            // A blank nested result is dropped, since any entry in plain shuts out the converted
            // HTML below.
            if (!trim(nested).empty())
                plain.push_back(std::move(nested));
        } else if (is_text_plain(part)) {
            plain.push_back(decode_part_body(part));
        } else if (is_text_html(part)) {
            converted.push_back(html_to_text(decode_part_body(part)));
        }
    }
    if (!plain.empty())
        return join_crlf(plain, true);
    // Converted texts keep their own outer blanks where they meet; only the two ends of the joined
    // result are trimmed.
    if (!converted.empty())
        return join_crlf(converted, false);
    return {};
}

// The first HTML part in depth-first input order is returned. The marker search at the end is
// reached only when neither the parts nor the single-part headers settle the question.
std::optional<std::string> extract_html(std::string_view raw, int depth) {
    if (auto boundary = detect_boundary(raw)) {
        auto parts = split_multipart(raw, *boundary);
        bool has_plain = false;
        for (const auto& part : parts) {
            if (is_multipart(part)) {
                if (depth >= kMaxMimeDepth)
                    continue;
                if (auto nested = extract_html(part.body, depth + 1))
                    return nested;
            } else if (is_text_html(part)) {
                return decode_part_body(part);
            }
            has_plain = has_plain || is_text_plain(part);
        }
        // Declared plain text without HTML stops here, so that a message merely quoting "<b>" in
        // its text is not taken for markup by the marker search.
        if (has_plain)
            return std::nullopt;
    }
    if (single_part_fields(raw)) {
        MimePart part = whole_body_part(raw);
        if (is_text_html(part))
            return decode_part_body(part);
        if (is_text_plain(part))
            return std::nullopt;
    }
    // Headerless HTML, such as a stored body that is bare markup.
    std::string lower = unicode_lower(decode_utf8_lossy(raw));
    bool marked =
        std::any_of(std::begin(kHtmlMarkers), std::end(kHtmlMarkers),
                    [&](std::string_view m) { return lower.find(m) != std::string::npos; });
    if (!marked)
        return std::nullopt;
    // The header block lets bare markup be read as a message whose body is UTF-8 HTML.
    std::string wrapped(kHtmlWrapper);
    wrapped.append(raw);
    return first_html_body(wrapped);
}

// "--", at least two bytes that are neither blank nor "-", then "--".
bool has_delimiter_run(std::string_view t) {
    auto bad = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-'; };
    std::size_t i = 0;
    while (i + 5 <= t.size()) {
        if (t[i] != '-' || t[i + 1] != '-') {
            ++i;
            continue;
        }
        std::size_t j = i + 2;
        while (j < t.size() && !bad(t[j]))
            ++j;
        // For "--ab--", i is 0 and j stops at 4: the run is two bytes long and the dashes at 4 and
        // 5 close it. "--a--" fails because its run is one byte.
        if (j - (i + 2) >= 2 && j + 1 < t.size() && t[j] == '-' && t[j + 1] == '-')
            return true;
        // Go on from the byte that ended the run, as it may open the next one: in "--a--bc--" the
        // dashes after "a" start the match.
        i = std::max(j, i + 1);
    }
    return false;
}

std::vector<std::string> boundary_candidates(std::string_view line) {
    std::vector<std::string> out;
    if (line.size() <= 2 || !line.starts_with("--"))
        return out;
    std::string first(trim(line.substr(2)));
    if (!first.empty())
        out.push_back(first);
    // A boundary may itself end in "--", so "--abc--" yields both "abc--" and "abc". Length 3 is
    // left out because "---" would make size() - 4 wrap around.
    if (line.size() != 3 && line.ends_with("--")) {
        std::string inner(trim(line.substr(2, line.size() - 4)));
        if (!inner.empty() && inner != first)
            out.push_back(inner);
    }
    return out;
}

} // namespace

std::string decode_part_body(const MimePart& part) {
    std::string bytes = decode_transfer_encoding(part.transfer_encoding.value_or(""), part.body);
    return decode_with_label(bytes, part.charset);
}

std::string extract_text_body(std::string_view raw) {
    return extract_text(raw, 0);
}

std::optional<std::string> extract_html_body(std::string_view raw) {
    return extract_html(raw, 0);
}

// Tests run from cheap to costly: a leading header name, MIME words together with a delimiter run,
// header lines among the first 20, and last a boundary line that recurs within the first 50.
bool looks_like_raw_mime(std::string_view body) {
    std::string_view t = trim_start(body);
    if (t.size() >= 13 && (t.starts_with("Content-Type:") || t.starts_with("MIME-Version:")))
        return true;
    bool names_mime = t.find("Content-Transfer-Encoding:") != std::string_view::npos ||
                      t.find("Content-Type:") != std::string_view::npos ||
                      t.find("boundary=") != std::string_view::npos;
    if (names_mime && has_delimiter_run(t))
        return true;

    auto lines = split_lines(t);
    bool has_type = false, has_encoding = false;
    // Declared outside the loop because line may be a view into it.
    std::string decoded;
    for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
        // A sanitised page can be one long line: decode and fold case only
        // where a header name matches.
        std::string_view line = lines[i];
        if (!is_valid_utf8(line)) {
            decoded = decode_utf8_lossy(line);
            line = decoded;
        }
        line = trim(line);
        if (line.empty())
            continue;
        if (starts_with_ascii_ci(line, "content-type:")) {
            if (ascii_lower(line).find("boundary=") != std::string::npos)
                return true;
            has_type = true;
        }
        has_encoding = has_encoding || starts_with_ascii_ci(line, "content-transfer-encoding:");
    }
    if (has_type && has_encoding)
        return true;

    // Boundary lines start with "--", which decoding leaves in place.
    bool delimiter_first = false;
    for (std::size_t i = 0; i < lines.size() && i < 8; ++i)
        delimiter_first = delimiter_first || lines[i].starts_with("--");
    if (!delimiter_first)
        return false;
    std::vector<std::string> head;
    for (std::size_t i = 0; i < lines.size() && i < 50; ++i)
        head.emplace_back(trim_end(decode_utf8_lossy(lines[i])));
    for (std::size_t i = 0; i < head.size() && i < 8; ++i) {
        for (const auto& c : boundary_candidates(head[i])) {
            // The line that supplied the candidate counts as one hit, so a second delimiter is
            // needed: "--abc" followed by "--abc--" gives two hits for "abc", while "--abc--"
            // alone gives one for either reading.
            std::string open = "--" + c, close = open + "--";
            auto hits = std::count_if(head.begin(), head.end(), [&](const std::string& l) {
                return l == open || l == close;
            });
            if (hits >= 2)
                return true;
        }
    }
    return false;
}

bool html_is_raw_mime(std::string_view html) {
    std::string_view t = trim_start(html);
    // A byte-order mark ahead of the markup would hide the "<" tested below.
    if (t.starts_with("\xEF\xBB\xBF"))
        t = trim_start(t.substr(3));
    return !t.starts_with('<') && looks_like_raw_mime(t);
}

RepairedBody repair_raw_body(std::string_view body) {
    auto lines = split_lines(body);
    std::string_view rest = body;
    if (!lines.empty()) {
        std::string first = decode_utf8_lossy(lines[0]);
        // Only a block that opens with a header-like line, ends at an empty line within the first
        // 50 and names a MIME header is cut off; otherwise the whole body is extracted.
        if (!trim_start(first).starts_with("--") && first.find(':') != std::string::npos) {
            std::optional<std::size_t> blank;
            for (std::size_t i = 0; i < lines.size() && i < 50; ++i)
                if (lines[i].empty()) {
                    blank = i;
                    break;
                }
            bool mime_header = false;
            for (std::size_t i = 0; blank && i < *blank && !mime_header; ++i) {
                std::string l = ascii_lower(trim_start(decode_utf8_lossy(lines[i])));
                mime_header = l.starts_with("content-type:") || l.starts_with("mime-version:") ||
                              l.starts_with("content-transfer-encoding:");
            }
            if (mime_header) {
                // Skip the header block and the empty line, whatever line breaks they used.
                std::size_t offset = 0;
                // One line feed is passed per line, the empty one included. For "Content-Type:
                // text/html\n\n<p>x" blank is 1, offset goes from 0 to 24 to 25, and rest starts
                // at "<p>x".
                for (std::size_t i = 0; i <= *blank; ++i) {
                    std::size_t lf = body.find('\n', offset);
                    offset = lf == std::string_view::npos ? body.size() : lf + 1;
                }
                rest = body.substr(offset);
            }
        }
    }
    return RepairedBody{extract_text_body(rest), extract_html_body(rest)};
}

} // namespace orvan::mail
