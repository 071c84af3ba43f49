#include "protocol/imap_parser.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <limits>

namespace orvan::protocol {

namespace {

bool is_separator(std::uint8_t b) {
    return b == ' ' || b == '\t' || b == '\r' || b == '\n';
}

bool ends_atom(std::uint8_t b) {
    return b == ' ' || b == '\r' || b == '\n' || b == '"' || b == '(' || b == ')' || b == '{';
}

// An atom or quoted string carries its text as UTF-8 for the readers of
// names and flags; when that text is not the bytes the server sent (8-bit
// bytes in another charset), the bytes are kept too, so a header or body
// section sent this way reaches the MIME reader unchanged.
ImapValue with_raw(ImapValue v, std::string_view raw) {
    if (v.text != raw)
        v.bytes.assign(raw.begin(), raw.end());
    return v;
}

class Tokenizer {
public:
    explicit Tokenizer(ByteView in) : in_(in) {}

    std::expected<std::vector<ImapValue>, ProtocolError> run() {
        std::vector<ImapValue> out;
        for (;;) {
            skip_separators();
            if (pos_ >= in_.size())
                return out;
            auto v = value(0);
            if (!v)
                return std::unexpected(std::move(v).error());
            out.push_back(std::move(*v));
        }
    }

private:
    void skip_separators() {
        while (pos_ < in_.size() && is_separator(in_[pos_]))
            ++pos_;
    }

    std::expected<ImapValue, ProtocolError> value(std::size_t depth) {
        std::size_t start = pos_;
        std::uint8_t b = in_[pos_];
        if (b == '"')
            return quoted();
        if (b == '(')
            return list(depth + 1);
        if (b == '{')
            return literal();
        while (pos_ < in_.size() && !ends_atom(in_[pos_]))
            ++pos_;
        if (pos_ == start)
            return std::unexpected(ProtocolError::protocol("解析无进展（未知字节序列）"));
        std::string_view raw = as_text(in_.subspan(start, pos_ - start));
        if (raw.size() == 3 && ascii_iequals(raw, "NIL"))
            return ImapValue::nil();
        return with_raw(ImapValue::atom(utf8_lossy(raw)), raw);
    }

    std::expected<ImapValue, ProtocolError> quoted() {
        ++pos_; // opening quote
        std::string raw;
        while (pos_ < in_.size()) {
            std::uint8_t b = in_[pos_++];
            if (b == '"')
                return with_raw(ImapValue::quoted(utf8_lossy(raw)), raw);
            if (b == '\\') {
                if (pos_ >= in_.size())
                    break;
                b = in_[pos_++];
            }
            raw.push_back(static_cast<char>(b));
        }
        return std::unexpected(ProtocolError::protocol("引号未闭合"));
    }

    std::expected<ImapValue, ProtocolError> list(std::size_t depth) {
        if (depth > kMaxImapListDepth)
            return std::unexpected(ProtocolError::protocol("列表嵌套过深"));
        ++pos_; // "("
        std::vector<ImapValue> items;
        for (;;) {
            skip_separators();
            if (pos_ >= in_.size())
                return std::unexpected(ProtocolError::protocol("括号未闭合"));
            if (in_[pos_] == ')') {
                ++pos_;
                return ImapValue::list(std::move(items));
            }
            auto v = value(depth);
            if (!v)
                return std::unexpected(std::move(v).error());
            items.push_back(std::move(*v));
        }
    }

    std::expected<ImapValue, ProtocolError> literal() {
        ++pos_; // "{"
        std::size_t digits_start = pos_;
        std::uint64_t n = 0;
        bool overflow = false;
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
            unsigned d = in_[pos_] - '0';
            if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                overflow = true;
            else
                n = n * 10 + d;
            ++pos_;
        }
        std::string_view digits = as_text(in_.subspan(digits_start, pos_ - digits_start));
        while (pos_ < in_.size() && in_[pos_] != '\n')
            ++pos_;
        if (pos_ < in_.size())
            ++pos_; // the LF
        std::size_t remaining = in_.size() - pos_;
        if (overflow || n > remaining) {
            // Report the length as announced, without leading zeros.
            while (digits.size() > 1 && digits.front() == '0')
                digits.remove_prefix(1);
            std::string shown = overflow ? std::string(digits) : std::to_string(n);
            return std::unexpected(
                ProtocolError::protocol("字面量声明 " + shown + " 字节但载荷不足"));
        }
        auto bytes = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return ImapValue::literal(Bytes(bytes.begin(), bytes.end()));
    }

    ByteView in_;
    std::size_t pos_ = 0;
};

template <class T> std::optional<T> parse_unsigned(std::string_view s, bool allow_plus) {
    if (allow_plus && !s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        T d = static_cast<T>(c - '0');
        if (v > (std::numeric_limits<T>::max() - d) / 10)
            return std::nullopt;
        v = static_cast<T>(v * 10 + d);
    }
    return v;
}

std::optional<std::string> non_empty_text(const ImapValue& v) {
    auto t = v.text_value();
    if (!t || t->empty())
        return std::nullopt;
    return t;
}

std::vector<EnvelopeAddress> read_addresses(const ImapValue& v) {
    std::vector<EnvelopeAddress> out;
    if (!v.is_list())
        return out;
    for (const auto& a : v.items) {
        if (!a.is_list() || a.items.size() < 4)
            continue;
        auto mailbox = non_empty_text(a.items[2]);
        auto host = non_empty_text(a.items[3]);
        if (!mailbox || !host)
            continue;
        out.push_back({*mailbox + "@" + *host, non_empty_text(a.items[0])});
    }
    return out;
}

std::optional<Envelope> read_envelope(const ImapValue& v) {
    if (!v.is_list() || v.items.size() < 10)
        return std::nullopt;
    const auto& it = v.items;
    Envelope e;
    e.date = non_empty_text(it[0]);
    e.subject = non_empty_text(it[1]);
    e.from = read_addresses(it[2]);
    e.sender = read_addresses(it[3]);
    e.reply_to = read_addresses(it[4]);
    e.to = read_addresses(it[5]);
    e.cc = read_addresses(it[6]);
    e.bcc = read_addresses(it[7]);
    e.in_reply_to = non_empty_text(it[8]);
    e.message_id = non_empty_text(it[9]);
    return e;
}

std::optional<Bytes> section_bytes(const ImapValue& v) {
    switch (v.kind) {
    case ImapValue::Kind::Literal:
        return v.bytes;
    case ImapValue::Kind::Atom:
    case ImapValue::Kind::Quoted:
        if (!v.bytes.empty())
            return v.bytes;
        return to_bytes(v.text);
    default:
        return std::nullopt;
    }
}

std::string_view strip_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool alnum_only(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// One UID or a range "a:b" (either order) of a COPYUID code, lowest first.
// The largest UID is refused: a client that stores it could never name the
// next one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> copyuid_range(std::string_view text) {
    auto colon = text.find(':');
    auto first = parse_unsigned<std::uint32_t>(text.substr(0, colon), false);
    auto last = colon == std::string_view::npos
                    ? first
                    : parse_unsigned<std::uint32_t>(text.substr(colon + 1), false);
    constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
    if (!first || !last || *first == 0 || *last == 0 || *first == kTop || *last == kTop)
        return std::nullopt;
    return std::pair{std::min(*first, *last), std::max(*first, *last)};
}

} // namespace

std::optional<std::string> ImapValue::text_value() const {
    switch (kind) {
    case Kind::Atom:
    case Kind::Quoted:
        return text;
    case Kind::Literal:
        if (is_valid_utf8(as_text(bytes)))
            return std::string(as_text(bytes));
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::vector<std::string> texts_of(const std::vector<ImapValue>& items) {
    std::vector<std::string> out;
    for (const auto& v : items)
        if (auto t = v.text_value())
            out.push_back(std::move(*t));
    return out;
}

std::expected<std::vector<ImapValue>, ProtocolError> parse_imap_values(ByteView line) {
    return Tokenizer(line).run();
}

std::optional<std::uint32_t> parse_imap_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text, true);
}

std::optional<std::uint64_t> parse_imap_u64(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text, true);
}

ResponseLine parse_tagged_status(ByteView line) {
    ResponseLine out;
    std::string_view raw = strip_line_end(as_text(line));
    std::string text = utf8_lossy(raw);
    std::string_view t = text;
    auto sp = t.find(' ');
    std::string_view first = t.substr(0, sp);
    if (first == "+") {
        out.kind = ResponseLine::Kind::Continuation;
        out.text = std::string(trim_white_space(t.substr(1)));
        return out;
    }
    if (first == "*") {
        out.kind = ResponseLine::Kind::Untagged;
        if (raw.size() > 2)
            out.untagged = to_bytes(raw.substr(2));
        return out;
    }
    if (!alnum_only(first))
        return out;
    out.kind = ResponseLine::Kind::Tagged;
    out.status.tag = std::string(first);
    if (sp == std::string_view::npos)
        return out;
    std::string_view rest = t.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string word = ascii_upper(rest.substr(0, sp2));
    out.status.ok = word == "OK";
    out.status.no = word == "NO";
    out.status.bad = word == "BAD";
    if (sp2 != std::string_view::npos)
        out.status.text = std::string(trim_white_space(rest.substr(sp2 + 1)));
    return out;
}

std::expected<std::optional<FetchItem>, ProtocolError> parse_fetch_item(ByteView line) {
    if (line.size() >= 2 && line[0] == '*' && line[1] == ' ')
        line = line.subspan(2);
    auto parsed = parse_imap_values(line);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    const auto& values = *parsed;
    if (values.size() < 2)
        return std::optional<FetchItem>();
    auto seq_text = values[0].text_value();
    auto seq = seq_text ? parse_imap_u32(*seq_text) : std::nullopt;
    if (!seq)
        return std::unexpected(ProtocolError::protocol("FETCH 序号不可解析"));
    if (!values[1].is_atom() || !ascii_iequals(values[1].text, "FETCH"))
        return std::optional<FetchItem>();
    if (values.size() < 3 || !values[2].is_list())
        return std::unexpected(ProtocolError::protocol("FETCH 载荷非列表"));

    FetchItem item;
    item.seq = *seq;
    const auto& pairs = values[2].items;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        auto name_text = pairs[i].text_value();
        if (!name_text)
            continue;
        std::string name = ascii_upper(*name_text);
        const ImapValue& v = pairs[i + 1];
        // A partial section ("BODY[TEXT]<0>") names where its bytes start;
        // only one that starts at the beginning is the start of the section.
        if (auto open = name.rfind('<');
            open != std::string::npos && name.back() == '>' && name.find(']') < open) {
            if (name.substr(open) != "<0>")
                continue;
            name.resize(open);
        }
        if (name == "UID") {
            auto t = v.text_value();
            item.uid = t ? parse_imap_u32(*t) : std::nullopt;
        } else if (name == "FLAGS") {
            item.flags = v.is_list() ? texts_of(v.items) : std::vector<std::string>{};
        } else if (name == "ENVELOPE") {
            item.envelope = read_envelope(v);
        } else if (name == "INTERNALDATE") {
            item.internal_date = v.text_value();
        } else if (name == "RFC822.SIZE") {
            auto t = v.text_value();
            item.rfc822_size = t ? parse_imap_u64(*t) : std::nullopt;
        } else if (name == "BODY[HEADER]" || name == "BODY.PEEK[HEADER]" ||
                   name == "RFC822.HEADER") {
            item.header = section_bytes(v);
        } else if (name == "BODY[TEXT]" || name == "BODY.PEEK[TEXT]" || name == "RFC822.TEXT") {
            item.body = section_bytes(v);
        } else if (name.starts_with("BODY[") || name.starts_with("BODY.PEEK[")) {
            // A numbered section fills the body only when no TEXT came first.
            if (!item.body)
                item.body = section_bytes(v);
        }
    }
    return std::optional<FetchItem>(std::move(item));
}

bool text_is_whole(const FetchItem& item, std::uint64_t cap) {
    if (!item.body)
        return false;
    if (item.body->size() < cap)
        return true;
    return item.rfc822_size && item.header &&
           item.header->size() + item.body->size() >= *item.rfc822_size;
}

std::vector<std::uint32_t> parse_search_response(ByteView untagged) {
    std::vector<std::uint32_t> out;
    auto parsed = parse_imap_values(untagged);
    if (!parsed || parsed->empty())
        return out;
    const auto& values = *parsed;
    if (!values[0].is_atom() || !ascii_iequals(values[0].text, "SEARCH"))
        return out;
    for (std::size_t i = 1; i < values.size(); ++i)
        if (auto t = values[i].text_value())
            if (auto n = parse_imap_u32(*t))
                out.push_back(*n);
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>>
parse_copyuid(const std::vector<Bytes>& lines) {
    for (const auto& line : lines) {
        std::string text = utf8_lossy(as_text(line));
        // Upper-casing ASCII keeps every byte in place, so the position found
        // in the upper-cased text holds in the original.
        auto at = ascii_upper(text).find("COPYUID");
        if (at == std::string::npos)
            continue;
        std::string_view rest = trim_white_space(std::string_view(text).substr(at + 7));
        rest = rest.substr(0, rest.find(']'));
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && is_white_space(static_cast<unsigned char>(rest[i])))
                ++i;
            std::size_t s = i;
            while (i < rest.size() && !is_white_space(static_cast<unsigned char>(rest[i])))
                ++i;
            if (i > s)
                words.push_back(rest.substr(s, i - s));
        }
        if (words.size() < 3)
            return std::nullopt;
        // A UIDVALIDITY of 0 is none, and the two sets must pair off one to
        // one: anything else would place a copy under a UID the server never
        // gave it.
        auto validity = parse_imap_u32(words[0]);
        auto source = copyuid_range(words[1]);
        auto dest = copyuid_range(words[2]);
        if (!validity || *validity == 0 || !source || !dest ||
            source->second - source->first != dest->second - dest->first)
            return std::nullopt;
        return std::pair{*validity, dest->first};
    }
    return std::nullopt;
}

ImapCapabilities parse_imap_capabilities(const std::vector<std::string>& words) {
    ImapCapabilities caps;
    for (const auto& w : words) {
        std::string u = ascii_upper(w);
        auto has = [&](std::string_view s) { return u.find(s) != std::string::npos; };
        caps.condstore |= has("CONDSTORE");
        caps.qresync |= has("QRESYNC");
        caps.idle |= has("IDLE");
        caps.special_use |= has("SPECIAL-USE");
        caps.uidplus |= has("UIDPLUS");
        caps.literal_plus |= has("LITERAL+");
        caps.starttls |= u == "STARTTLS";
    }
    return caps;
}

} // namespace orvan::protocol
