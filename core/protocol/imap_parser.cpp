#include "protocol/imap_parser.hpp"

#include "common/text.hpp"
#include "protocol/imap_token_text.hpp"

#include <algorithm>
#include <limits>

namespace orvan::protocol {

namespace {

using Token = ImapCursor::Token;
using Kind = ImapCursor::Kind;

// --- the values of a whole line -----------------------------------------------

// An atom or quoted string carries its text as UTF-8 for the readers of
// names and flags; when that text is not the bytes the server sent (8-bit
// bytes in another charset), the bytes are kept too, so a header or body
// section sent this way reaches the MIME reader unchanged.
std::expected<ImapValue, ProtocolError> scalar_value(const Token& t, MemoryBudget& budget) {
    if (t.kind == Kind::Nil)
        return ImapValue::nil();
    if (t.kind == Kind::Literal) {
        auto bytes = charged_bytes(t, budget);
        if (!bytes)
            return std::unexpected(std::move(bytes).error());
        return ImapValue::literal(std::move(*bytes));
    }
    auto raw = charged_bytes(t, budget);
    if (!raw)
        return std::unexpected(std::move(raw).error());
    auto text = charged_text(raw->size(), true, budget, [&] { return utf8_lossy(as_text(*raw)); });
    if (!text)
        return std::unexpected(std::move(text).error());
    ImapValue v = t.kind == Kind::Atom ? ImapValue::atom(std::move(*text))
                                       : ImapValue::quoted(std::move(*text));
    if (v.text == as_text(*raw))
        budget.release(heap_size(raw->size()));
    else
        v.bytes = std::move(*raw);
    return v;
}

// The value `first` begins, lists read to their end.
std::expected<ImapValue, ProtocolError> read_value(ImapCursor& cursor, const Token& first,
                                                   MemoryBudget& budget) {
    if (first.kind != Kind::Open)
        return scalar_value(first, budget);
    std::vector<ImapValue> items;
    for (;;) {
        auto token = cursor.next();
        if (!token)
            return std::unexpected(std::move(token).error());
        if (token->kind == Kind::Close)
            return ImapValue::list(std::move(items));
        // Never the end of the line: the cursor fails that inside a list.
        auto item = read_value(cursor, *token, budget);
        if (!item)
            return std::unexpected(std::move(item).error());
        auto kept = push_back_charged(items, std::move(*item), budget);
        if (!kept)
            return std::unexpected(std::move(kept).error());
    }
}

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

std::expected<std::vector<ImapValue>, ProtocolError> parse_imap_values(ByteView line,
                                                                       MemoryBudget& budget) {
    ImapCursor cursor(line);
    std::vector<ImapValue> out;
    for (;;) {
        auto token = cursor.next();
        if (!token)
            return std::unexpected(std::move(token).error());
        if (token->kind == Kind::End)
            return out;
        auto value = read_value(cursor, *token, budget);
        if (!value)
            return std::unexpected(std::move(value).error());
        auto kept = push_back_charged(out, std::move(*value), budget);
        if (!kept)
            return std::unexpected(std::move(kept).error());
    }
}

std::expected<std::vector<ImapValue>, ProtocolError> parse_imap_values(ByteView line) {
    MemoryBudget budget(kLineValuesCeiling, 0, kLineValuesPerByte * line.size() + kLineValuesBase);
    return parse_imap_values(line, budget);
}

std::optional<std::uint32_t> parse_imap_u32(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text, true);
}

std::optional<std::uint64_t> parse_imap_u64(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text, true);
}

ResponseLine parse_tagged_status(ByteView line) {
    // Read on the bytes, decoding only what is kept: the words compared are
    // ASCII, which lenient decoding leaves where they are, and it never
    // makes a space or a white space of what was none.
    ResponseLine out;
    std::string_view t = strip_line_end(as_text(line));
    auto sp = t.find(' ');
    std::string_view first = t.substr(0, sp);
    if (first == "+") {
        out.kind = ResponseLine::Kind::Continuation;
        out.text = utf8_lossy(trim_white_space(t.substr(1)));
        return out;
    }
    if (first == "*") {
        out.kind = ResponseLine::Kind::Untagged;
        if (t.size() > 2)
            out.untagged = to_bytes(t.substr(2));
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
    std::string_view word = rest.substr(0, sp2);
    out.status.ok = ascii_iequals(word, "OK");
    out.status.no = ascii_iequals(word, "NO");
    out.status.bad = ascii_iequals(word, "BAD");
    if (sp2 != std::string_view::npos)
        out.status.text = utf8_lossy(trim_white_space(rest.substr(sp2 + 1)));
    return out;
}

std::expected<std::vector<std::uint32_t>, ProtocolError>
parse_search_response(ByteView untagged, MemoryBudget& budget) {
    std::vector<std::uint32_t> out;
    {
        ImapCursor check(untagged);
        if (!check.finish())
            return out;
    }
    ImapCursor cursor(untagged);
    auto first = cursor.next();
    if (!first || first->kind != Kind::Atom || !ascii_iequals(as_text(first->raw), "SEARCH"))
        return out;
    for (;;) {
        auto t = cursor.next();
        if (!t || t->kind == Kind::End)
            return out;
        if (t->kind == Kind::Open) {
            (void)cursor.skip(*t);
            continue;
        }
        std::string scratch;
        auto text = plain_text(*t, scratch);
        auto n = text ? parse_imap_u32(*text) : std::nullopt;
        if (!n)
            continue;
        auto kept = push_back_charged(out, *n, budget);
        if (!kept)
            return std::unexpected(std::move(kept).error());
    }
}

std::vector<std::uint32_t> parse_search_response(ByteView untagged) {
    // The numbers take at most a few times the bytes that spell them.
    MemoryBudget budget;
    return parse_search_response(untagged, budget).value_or(std::vector<std::uint32_t>{});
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
