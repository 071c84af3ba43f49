/*
 * Cuts a byte string into line views, finds the delimiter lines among them and builds parts from
 * what lies between. A boundary from detect_boundary fits split_multipart because both decode and
 * right-trim "--" lines with the same helper. Input without delimiters can instead go through
 * single_part_fields and then whole_body_part, which look for the end of the header in the same
 * way. Both routes build a part in make_part. Each split covers one level, so a nested multipart
 * stays in its part's body until that is split in turn.
 */
#include "mail/mime_structure.hpp"

#include "mail/charset.hpp"
#include "mail/text_util.hpp"

#include <unordered_map>
#include <unordered_set>

namespace orvan::mail {

namespace {

// Header block of at most nine lines: the empty line must be among the first ten.
constexpr std::size_t kShortHeaderLines = 10;

std::string decoded_trim_end(std::string_view line) {
    return std::string(trim_end(decode_utf8_lossy(line)));
}

// Takes one unfolded header line. A field that comes again overwrites the earlier one. For
// text/plain; charset="utf-8" the type becomes text/plain and the charset utf-8, without its
// quotes.
void apply_header(PartFields& fields, std::string_view header) {
    if (header.empty())
        return;
    if (auto value = header_value(header, "Content-Type")) {
        std::string_view v = *value;
        std::size_t semi = v.find(';');
        std::string_view type = trim(v.substr(0, semi));
        fields.content_type =
            type.empty() ? std::nullopt : std::optional<std::string>(std::string(type));
        // A repeated Content-Type must not inherit the charset of the one before it.
        fields.charset.reset();
        while (semi != std::string_view::npos) {
            v.remove_prefix(semi + 1);
            semi = v.find(';');
            std::string_view seg = trim(v.substr(0, semi));
            if (seg.size() < 8 || !(seg.starts_with("charset=") || seg.starts_with("CHARSET=")))
                continue;
            std::string_view cs = trim(seg.substr(8));
            while (!cs.empty() && cs.front() == '"')
                cs.remove_prefix(1);
            while (!cs.empty() && cs.back() == '"')
                cs.remove_suffix(1);
            if (!cs.empty())
                fields.charset = std::string(cs);
        }
    } else if (auto te = header_value(header, "Content-Transfer-Encoding")) {
        fields.transfer_encoding = ascii_lower(*te);
    }
}

MimePart make_part(std::vector<std::string> header_lines, std::string body) {
    MimePart part;
    // The fields and the disposition are read before header_lines is moved into the part.
    PartFields fields = read_part_fields(header_lines);
    part.is_attachment = disposition_is_attachment(header_lines);
    part.header_lines = std::move(header_lines);
    part.body = std::move(body);
    part.content_type = std::move(fields.content_type);
    part.charset = std::move(fields.charset);
    part.transfer_encoding = std::move(fields.transfer_encoding);
    return part;
}

// The prefix must be lower case, as only the stored type is lowered; a part without a content type
// matches nothing.
bool type_starts_with(const MimePart& part, std::string_view prefix) {
    return part.content_type && ascii_lower(*part.content_type).starts_with(prefix);
}

// Index of the first empty line among the first ten, if any.
std::optional<std::size_t> short_header_end(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 0; i < lines.size() && i < kShortHeaderLines; ++i)
        if (lines[i].empty())
            return i;
    return std::nullopt;
}

} // namespace

// The views point into input, which must outlive them. Empty input gives no lines, and a last
// piece without an LF still loses a trailing CR.
std::vector<std::string_view> split_lines(std::string_view input) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t lf = input.find('\n', start);
        if (lf == std::string_view::npos) {
            std::string_view last = input.substr(start);
            if (last.ends_with('\r'))
                last.remove_suffix(1);
            lines.push_back(last);
            break;
        }
        std::string_view line = input.substr(start, lf - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

// The length test comes first so that header[name.size()] is in range. "Content-Type:" with
// nothing after it gives an empty string, not an absent value.
std::optional<std::string> header_value(std::string_view header, std::string_view name) {
    if (header.size() <= name.size() || !starts_with_ascii_ci(header, name) ||
        header[name.size()] != ':')
        return std::nullopt;
    return std::string(trim(header.substr(name.size() + 1)));
}

// Unfolds as it goes: a field is applied only when the next one starts or the lines end, because
// continuation lines may still add to it.
PartFields read_part_fields(const std::vector<std::string>& header_lines) {
    PartFields fields;
    std::optional<std::string> current;
    for (const auto& raw : header_lines) {
        std::string line = decode_utf8_lossy(raw);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A continuation with no field before it builds a line that starts with a blank, which
            // matches neither field name and so has no effect.
            if (!current)
                current.emplace();
            *current += ' ';
            *current += trim(line);
            continue;
        }
        if (current)
            apply_header(fields, *current);
        current = std::string(trim_end(line));
    }
    if (current)
        apply_header(fields, *current);
    return fields;
}

bool disposition_is_attachment(const std::vector<std::string>& header_lines) {
    for (const auto& raw : header_lines) {
        std::string line = ascii_lower(trim(decode_utf8_lossy(raw)));
        if (line.size() >= 20 && line.starts_with("content-disposition:") &&
            line.find("attachment") != std::string::npos)
            return true;
    }
    return false;
}

std::optional<std::string> detect_boundary(std::string_view input) {
    // Counting every candidate against every line costs candidates x lines,
    // which a message of many "--" lines turns quadratic. Counting the
    // "--" lines once and looking each candidate up gives the same answer in
    // linear time.
    std::vector<std::string> dash_lines;
    std::unordered_map<std::string, int> counts;
    for (std::string_view raw : split_lines(input)) {
        if (!raw.starts_with("--"))
            continue;
        std::string line = decoded_trim_end(raw);
        ++counts[line];
        dash_lines.push_back(std::move(line));
    }
    std::unordered_set<std::string> tried;
    auto count_of = [&](const std::string& key) {
        auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    };
    // The counts are complete before the first lookup, so a candidate that failed once would fail
    // again and repeats are refused. Lines "--abc" and "--abc--" give abc a count of 1 + 1 = 2.
    auto reaches_two = [&](const std::string& candidate) {
        if (!tried.insert(candidate).second)
            return false;
        return count_of("--" + candidate) + count_of("--" + candidate + "--") >= 2;
    };
    for (const auto& line : dash_lines) {
        if (line.size() <= 2)
            continue;
        std::string first(trim(std::string_view(line).substr(2)));
        if (!first.empty() && reaches_two(first))
            return first;
        // A closing line is read both ways: "--abc--" offers "abc--", then "abc". The line "---"
        // also ends in "--", but at length 3 size() - 4 would wrap around.
        if (line.size() != 3 && line.ends_with("--")) {
            std::string inner(trim(std::string_view(line).substr(2, line.size() - 4)));
            if (!inner.empty() && inner != first && reaches_two(inner))
                return inner;
        }
    }
    return std::nullopt;
}

// Lines before the first delimiter and after a closing one belong to no part. Within a part, lines
// are headers up to the first empty line and body after it; an opening delimiter also ends the
// part before it.
std::vector<MimePart> split_multipart(std::string_view input, std::string_view boundary) {
    const std::string open = "--" + std::string(boundary);
    const std::string close = open + "--";
    std::vector<MimePart> parts;
    bool in_part = false;
    bool in_body = false;
    std::vector<std::string> headers;
    std::string body;
    bool body_has_line = false;
    for (std::string_view line : split_lines(input)) {
        bool is_open = false, is_close = false;
        if (line.starts_with("--")) {
            std::string d = decoded_trim_end(line);
            is_open = d == open;
            is_close = d == close;
        }
        if (is_open || is_close) {
            if (in_part)
                parts.push_back(make_part(std::move(headers), std::move(body)));
            in_part = is_open;
            in_body = false;
            headers.clear();
            body.clear();
            body_has_line = false;
            continue;
        }
        if (!in_part)
            continue;
        if (!in_body) {
            if (line.empty())
                in_body = true;
            else
                headers.emplace_back(line);
            continue;
        }
        // The break goes between lines, so the one before the delimiter stays out of the body. The
        // flag cannot be replaced by body.empty(): an empty line followed by "a" must give CRLF
        // and then "a".
        if (body_has_line)
            body += "\r\n";
        body.append(line);
        body_has_line = true;
    }
    return parts;
}

std::optional<PartFields> single_part_fields(std::string_view input) {
    auto lines = split_lines(input);
    if (lines.empty())
        return std::nullopt;
    std::string first = decode_utf8_lossy(lines[0]);
    std::size_t colon = first.find(':');
    if (first.starts_with("--") || colon == std::string::npos)
        return std::nullopt;
    std::string_view name = trim(std::string_view(first).substr(0, colon));
    // A blank inside the name marks prose such as "See below: ..." rather than a header.
    if (name.empty() || name.find(' ') != std::string_view::npos)
        return std::nullopt;
    auto end = short_header_end(lines);
    if (!end)
        return std::nullopt;
    return read_part_fields(std::vector<std::string>(lines.begin(), lines.begin() + *end));
}

// Without an empty line among the first ten, no header lines are taken and all lines go to the
// body. Unlike in split_multipart, every body line gets a CRLF, the last included.
MimePart whole_body_part(std::string_view input) {
    auto lines = split_lines(input);
    std::size_t header_count = 0;
    std::size_t body_start = 0;
    if (auto end = short_header_end(lines)) {
        header_count = *end;
        body_start = *end + 1;
    }
    std::vector<std::string> headers(lines.begin(), lines.begin() + header_count);
    std::string body;
    for (std::size_t i = body_start; i < lines.size(); ++i) {
        body.append(lines[i]);
        body += "\r\n";
    }
    return make_part(std::move(headers), std::move(body));
}

bool is_multipart(const MimePart& part) {
    return type_starts_with(part, "multipart/");
}
bool is_text_plain(const MimePart& part) {
    return type_starts_with(part, "text/plain");
}
bool is_text_html(const MimePart& part) {
    return type_starts_with(part, "text/html");
}

} // namespace orvan::mail
