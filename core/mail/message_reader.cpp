#include "mail/message_reader.hpp"

#include "mail/body.hpp"
#include "mail/charset.hpp"
#include "mail/html_text.hpp"
#include "mail/html_tokens.hpp"
#include "mail/mime_structure.hpp"
#include "mail/text_util.hpp"
#include "mail/transfer_encoding.hpp"

#include <algorithm>

namespace orvan::mail {

namespace {

// The start of one line of the input and the end of its content (before
// CR LF or LF); `next` is where the following line starts.
struct LineSpan {
    std::size_t start;
    std::size_t end;
    std::size_t next;
};

// `pos` must be inside `s`.
LineSpan line_at(std::string_view s, std::size_t pos) {
    std::size_t lf = s.find('\n', pos);
    std::size_t next = lf == std::string_view::npos ? s.size() : lf + 1;
    std::size_t end = lf == std::string_view::npos ? s.size() : lf;
    if (end > pos && s[end - 1] == '\r')
        --end;
    return LineSpan{pos, end, next};
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// "Name:" with a name of printable ASCII and no blank inside (blanks before
// the colon are tolerated, as some mailers write them).
bool is_field_line(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_blank(name.back()))
        name.remove_suffix(1);
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 32 && c < 127; });
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The MIME fields of one entity, read from its own header lines.
struct Fields {
    std::optional<std::string> content_type; // as written, when a valid one is declared
    std::string type;                        // the effective type, ASCII lower case
    std::optional<std::string> charset;
    std::optional<std::string> transfer_encoding; // ASCII lower case
    std::optional<std::string> boundary;
    bool says_attachment = false; // disposition type "attachment"
    bool named = false;           // a file name or a name parameter
};

bool has_param(const HeaderParams& p, std::string_view name) {
    // name=, name*= and the continuations name*0= … all name the part.
    for (const auto& [key, value] : p.params)
        if (key == name ||
            (key.size() > name.size() && key.starts_with(name) && key[name.size()] == '*'))
            return !value.empty() || key != name;
    return false;
}

Fields read_fields(const std::vector<std::string>& lines, std::string_view default_type) {
    Fields f;
    if (auto raw = header_field(lines, "Content-Type")) {
        HeaderParams p = parse_header_params(decode_utf8_lossy(*raw));
        std::string_view type = trim(p.value);
        std::size_t slash = type.find('/');
        // A type without a subtype is no type: the default applies (RFC 2045).
        if (slash != std::string_view::npos && slash > 0 && slash + 1 < type.size())
            f.content_type = std::string(type);
        if (auto cs = p.param("charset"); cs && !trim(*cs).empty())
            f.charset = std::string(trim(*cs));
        if (auto b = p.param("boundary"); b && !b->empty())
            f.boundary = std::move(b);
        f.named = has_param(p, "name");
    }
    f.type = f.content_type ? ascii_lower(*f.content_type) : std::string(default_type);
    if (auto cte = header_field(lines, "Content-Transfer-Encoding"))
        f.transfer_encoding = ascii_lower(trim(decode_utf8_lossy(*cte)));
    if (auto raw = header_field(lines, "Content-Disposition")) {
        HeaderParams p = parse_header_params(decode_utf8_lossy(*raw));
        f.says_attachment = ascii_lower(trim(p.value)) == "attachment";
        f.named = f.named || has_param(p, "filename");
    }
    return f;
}

struct RawPart {
    std::vector<std::string> header_lines;
    std::string_view body;
};

// Whether the line is the delimiter "--boundary" (closing: "--boundary--"),
// trailing blanks allowed.
enum class Delimiter { None, Open, Close };
Delimiter delimiter_kind(std::string_view line, std::string_view boundary) {
    if (line.size() < boundary.size() + 2 || !line.starts_with("--") ||
        line.substr(2, boundary.size()) != boundary)
        return Delimiter::None;
    std::string_view rest = line.substr(2 + boundary.size());
    bool close = rest.starts_with("--");
    if (close)
        rest.remove_prefix(2);
    if (!trim_ascii(rest).empty())
        return Delimiter::None;
    return close ? Delimiter::Close : Delimiter::Open;
}

// The parts between the delimiter lines of `boundary`. Unlike the
// line-based reader, a last part that no delimiter closes (a cut or sloppy
// message) runs to the end of the input. A part's header ends at its empty
// line or at the first line that is no header field. Answers nothing when
// no delimiter line occurs at all.
std::optional<std::vector<RawPart>> split_parts(std::string_view input, std::string_view boundary) {
    std::vector<RawPart> parts;
    bool seen = false;
    bool in_part = false;
    bool in_body = false;
    RawPart current;
    std::size_t body_start = 0;
    std::size_t body_end = 0;
    bool has_body_line = false;
    auto complete = [&] {
        current.body =
            has_body_line ? input.substr(body_start, body_end - body_start) : std::string_view();
        parts.push_back(std::move(current));
        current = RawPart{};
        has_body_line = false;
    };
    for (std::size_t pos = 0; pos < input.size();) {
        const LineSpan span = line_at(input, pos);
        pos = span.next;
        std::string_view line = input.substr(span.start, span.end - span.start);
        Delimiter kind = line.starts_with("--") ? delimiter_kind(line, boundary) : Delimiter::None;
        if (kind != Delimiter::None) {
            seen = true;
            if (in_part)
                complete();
            in_part = kind == Delimiter::Open;
            in_body = false;
            continue;
        }
        if (!in_part)
            continue; // preamble or epilogue
        if (!in_body) {
            if (line.empty()) {
                in_body = true;
                continue;
            }
            const bool continues = is_blank(line.front()) && !current.header_lines.empty();
            if (continues || is_field_line(line)) {
                current.header_lines.emplace_back(line);
                continue;
            }
            in_body = true; // no header block: the body starts here
        }
        if (!has_body_line)
            body_start = span.start;
        body_end = span.end;
        has_body_line = true;
    }
    if (in_part)
        complete();
    if (!seen)
        return std::nullopt;
    return parts;
}

// Whether a body that declares no type is a whole HTML document: after
// white space and comments it opens with a DOCTYPE of html or an <html> tag.
// Old mail programs and bulk senders sent such pages without a header; read
// as plain text they show their markup and the code of their scripts. Only
// the opening of the whole text counts, so plain text that merely holds
// tags ("<user@host>", "<br>") stays plain.
bool is_html_document(std::string_view body) {
    std::size_t i = 0;
    for (;;) {
        while (i < body.size() && is_html_space(body[i]))
            ++i;
        std::string_view rest = body.substr(i);
        if (!rest.starts_with("<!--"))
            break;
        i = html_comment_stop(body, i);
        if (i == std::string_view::npos)
            return false;
    }
    std::string_view rest = body.substr(i);
    if (starts_with_ascii_ci(rest, "<!doctype")) {
        std::string_view name = trim(rest.substr(9, 6));
        return starts_with_ascii_ci(name, "html");
    }
    return rest.size() > 5 && starts_with_ascii_ci(rest, "<html") &&
           (is_html_space(rest[5]) || rest[5] == '>' || rest[5] == '/');
}

std::string join_texts(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += "\r\n";
        out += trim(item);
    }
    return std::string(trim(out));
}

enum class Parent { Top, Mixed, Alternative, Digest };

// What one entity gives to the text body: the text, and whether it was
// written as plain text (rather than converted from HTML).
struct Text {
    std::string text;
    bool plain = true;
};

class Reader {
public:
    explicit Reader(MessageContent& out, const AttachmentVisitor* visit = nullptr)
        : out_(out), visit_(visit) {}

    Text entity(const std::vector<std::string>& header_lines, std::string_view body,
                const std::string& path, int depth, Parent parent) {
        Fields f =
            read_fields(header_lines, parent == Parent::Digest ? "message/rfc822" : "text/plain");
        if (!out_.charset && f.charset)
            out_.charset = f.charset;
        if (f.type.starts_with("multipart/")) {
            if (depth >= kMaxMimeDepth)
                return {}; // deeper levels stay unread rather than risking the stack
            if (auto parts = multipart_parts(f, body))
                return multipart(f.type, *parts, path, depth);
            // A multipart without any delimiter line is read as the text it is.
            f.type = "text/plain";
            f.content_type.reset();
        }
        return leaf(f, header_lines, body, path, parent);
    }

private:
    std::optional<std::vector<RawPart>> multipart_parts(const Fields& f, std::string_view body) {
        if (f.boundary)
            if (auto parts = split_parts(body, *f.boundary))
                return parts;
        // No boundary declared, or one no line uses: the delimiter lines
        // themselves tell, as for text without a header.
        if (auto found = detect_boundary(body))
            return split_parts(body, *found);
        return std::nullopt;
    }

    Text multipart(const std::string& type, const std::vector<RawPart>& parts,
                   const std::string& path, int depth) {
        Parent kind = type == "multipart/alternative" ? Parent::Alternative
                      : type == "multipart/digest"    ? Parent::Digest
                                                      : Parent::Mixed;
        std::vector<std::string> plain, converted;
        std::optional<Text> first_plain, first_any;
        int n = 0;
        for (const RawPart& part : parts) {
            ++n;
            std::string child = path.empty() ? std::to_string(n) : path + "." + std::to_string(n);
            const bool nested = part_is_multipart(part);
            Text t = entity(part.header_lines, part.body, child, depth + 1, kind);
            if (trim(t.text).empty())
                continue;
            if (kind == Parent::Alternative) {
                // One alternative is the text: the first plain one, else the
                // first that gives any text.
                if (t.plain && !first_plain)
                    first_plain = t;
                if (!first_any)
                    first_any = std::move(t);
            } else if (nested || t.plain) {
                plain.push_back(std::move(t.text));
            } else {
                converted.push_back(std::move(t.text));
            }
        }
        if (kind == Parent::Alternative)
            return first_plain ? *first_plain : first_any.value_or(Text{});
        if (!plain.empty())
            return {join_texts(plain), true};
        return {join_texts(converted), false};
    }

    static bool part_is_multipart(const RawPart& part) {
        auto raw = header_field(part.header_lines, "Content-Type");
        return raw && ascii_lower(trim(decode_utf8_lossy(*raw))).starts_with("multipart/");
    }

    Text leaf(const Fields& f, const std::vector<std::string>& header_lines, std::string_view body,
              const std::string& path, Parent parent) {
        const bool is_plain = f.type.starts_with("text/plain");
        const bool is_html = f.type.starts_with("text/html");
        bool attachment;
        if (parent == Parent::Alternative)
            attachment = false; // an alternative rendering of the body, never a file
        else if (parent == Parent::Top)
            attachment = f.says_attachment || !f.type.starts_with("text/");
        else
            attachment = f.says_attachment || f.named || !(is_plain || is_html);
        if (attachment) {
            list(f, header_lines, body, path);
            return {};
        }
        if (!is_plain && !is_html && !(parent == Parent::Top && f.type.starts_with("text/")))
            return {}; // an alternative we do not render (text/enriched, text/calendar…)
        std::string decoded = decode_with_label(
            decode_declared_transfer_encoding(f.transfer_encoding.value_or(""), body), f.charset);
        // A body that declares no type is plain text (RFC 2045), whatever
        // tags its text holds: "<user@host>" and "<br>" stay as written.
        // Only a whole HTML document is read as the page it is.
        if (is_html || (!f.content_type && is_html_document(decoded))) {
            std::string text(trim(html_to_text(decoded)));
            if (!out_.html)
                out_.html = std::move(decoded);
            return {std::move(text), false};
        }
        return {std::string(trim(decoded)), true};
    }

    void list(const Fields& f, const std::vector<std::string>& header_lines, std::string_view body,
              const std::string& path) {
        // The body is measured here, decoded as the reader decodes it, so
        // the part handed on carries none.
        MimePart part;
        part.content_type = f.content_type;
        part.charset = f.charset;
        part.transfer_encoding = f.transfer_encoding;
        part.is_attachment = f.says_attachment;
        AttachmentInfo info = make_attachment_info(part, parse_part_headers(header_lines), path);
        const std::string encoding = f.transfer_encoding.value_or("");
        if (visit_) {
            std::string content = decode_declared_transfer_encoding(encoding, body);
            info.size = static_cast<std::int64_t>(content.size());
            (*visit_)(info, std::move(content));
        } else {
            // Nobody takes the content: only its size is counted.
            info.size = static_cast<std::int64_t>(declared_decoded_size(encoding, body));
        }
        out_.attachments.push_back(std::move(info));
    }

    MessageContent& out_;
    const AttachmentVisitor* visit_;
};

} // namespace

std::optional<std::string> HeaderParams::param(std::string_view name) const {
    std::string lname = ascii_lower(name);
    for (const auto& [key, value] : params)
        if (key == lname)
            return value;
    return std::nullopt;
}

HeaderParams parse_header_params(std::string_view value) {
    HeaderParams out;
    std::size_t i = 0;
    const std::size_t n = value.size();
    // The leading value runs to the first ";" outside quotes.
    std::string head;
    bool quoted = false;
    for (; i < n; ++i) {
        char c = value[i];
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            break;
        head.push_back(c);
    }
    out.value = std::string(trim(head));
    while (i < n) {
        ++i; // the ";"
        std::size_t eq = i;
        while (eq < n && value[eq] != '=' && value[eq] != ';')
            ++eq;
        std::string name = ascii_lower(trim_ascii(value.substr(i, eq - i)));
        if (eq >= n || value[eq] == ';') {
            i = eq;
            continue; // a parameter without "=" names nothing
        }
        std::size_t j = eq + 1;
        while (j < n && is_blank(value[j]))
            ++j;
        std::string text;
        if (j < n && value[j] == '"') {
            for (++j; j < n && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < n)
                    ++j;
                text.push_back(value[j]);
            }
            std::size_t semi = value.find(';', j);
            i = semi == std::string_view::npos ? n : semi;
        } else {
            std::size_t semi = value.find(';', j);
            std::size_t end = semi == std::string_view::npos ? n : semi;
            text = std::string(trim_ascii(value.substr(j, end - j)));
            i = end;
        }
        if (!name.empty())
            out.params.emplace_back(std::move(name), std::move(text));
    }
    return out;
}

std::vector<std::string> header_section_lines(std::string_view header) {
    std::vector<std::string> lines;
    // A line a line break at most, in one allocation: every synced message's
    // header is split here, and growing the list moved its lines three or
    // four times over.
    std::size_t breaks = 0;
    for (std::size_t at = header.find('\n'); at != std::string_view::npos;
         at = header.find('\n', at + 1))
        ++breaks;
    lines.reserve(breaks + 1);
    for (std::size_t pos = 0; pos < header.size();) {
        const LineSpan span = line_at(header, pos);
        pos = span.next;
        std::string_view line = header.substr(span.start, span.end - span.start);
        if (line.empty())
            break;
        if (is_blank(line.front()) ? lines.empty() : !is_field_line(line))
            break;
        lines.emplace_back(line);
    }
    return lines;
}

std::optional<std::string> header_field(const std::vector<std::string>& header_lines,
                                        std::string_view name) {
    for (std::size_t i = 0; i < header_lines.size(); ++i) {
        std::string_view line = header_lines[i];
        if (line.empty() || is_blank(line.front()))
            continue;
        // The line names the field when it opens with the name and only
        // blanks stand between the name and the colon. Every synced
        // message's header is asked for several fields, and most lines
        // differ from the name in their first letter, whatever its case.
        const auto folded = [](char c) { return static_cast<char>(c | 0x20); };
        if (line.size() <= name.size() || (!name.empty() && folded(line[0]) != folded(name[0])) ||
            !starts_with_ascii_ci(line, name))
            continue;
        std::size_t colon = name.size();
        while (colon < line.size() && is_blank(line[colon]))
            ++colon;
        if (colon == line.size() || line[colon] != ':')
            continue;
        std::string value(line.substr(colon + 1));
        for (std::size_t k = i + 1; k < header_lines.size(); ++k) {
            std::string_view next = header_lines[k];
            if (next.empty() || !is_blank(next.front()))
                break;
            value += next; // unfolding removes the line break only
        }
        return std::string(trim_ascii(value));
    }
    return std::nullopt;
}

MessageContent read_message(std::string_view header, std::string_view body) {
    MessageContent out;
    out.text =
        Reader(out).entity(header_section_lines(header), body, std::string(), 0, Parent::Top).text;
    return out;
}

MessageContent read_message(std::string_view raw) {
    return read_message_with_content(raw, nullptr);
}

MessageContent read_message_with_content(std::string_view raw, const AttachmentVisitor* visit) {
    std::size_t body_start = raw.size();
    for (std::size_t pos = 0; pos < raw.size();) {
        const LineSpan span = line_at(raw, pos);
        pos = span.next;
        if (span.end == span.start) {
            body_start = span.next;
            break;
        }
    }
    MessageContent out;
    out.text = Reader(out, visit)
                   .entity(header_section_lines(raw.substr(0, body_start)), raw.substr(body_start),
                           std::string(), 0, Parent::Top)
                   .text;
    return out;
}

std::string_view without_mbox_from_line(std::string_view raw) {
    if (!raw.starts_with("From "))
        return raw;
    std::size_t lf = raw.find('\n');
    return lf == std::string_view::npos ? std::string_view() : raw.substr(lf + 1);
}

MessageContent read_headerless(std::string_view text) {
    MessageContent out;
    out.text = extract_text_body(text);
    out.html = extract_html_body(text);
    out.attachments = list_attachments(text);
    return out;
}

} // namespace orvan::mail
