#include "protocol/imap_token_text.hpp"

#include "common/text.hpp"

namespace orvan::protocol {

using Token = ImapCursor::Token;
using Kind = ImapCursor::Kind;

namespace {

// A quoted string without escapes is its own text: the addresses, dates
// and names of every FETCH line are such strings, and unescaping each into
// a copy before decoding it into another was an allocation more apiece.
// The cursor tells escapes as it reads the string.
bool has_escapes(const Token& t) {
    return t.kind == Kind::Quoted && t.escaped;
}

} // namespace

// The bytes of a scalar token as the server meant them: a quoted string's
// escapes removed. Charged.
std::expected<Bytes, ProtocolError> charged_bytes(const Token& t, MemoryBudget& budget) {
    auto charged = budget.charge(heap_size(t.raw.size()));
    if (!charged)
        return std::unexpected(std::move(charged).error());
    if (has_escapes(t)) {
        std::string unescaped = unescape_quoted(t.raw);
        return Bytes(unescaped.begin(), unescaped.end());
    }
    return Bytes(t.raw.begin(), t.raw.end());
}

std::optional<std::string_view> own_text(const Token& t) {
    switch (t.kind) {
    case Kind::Quoted:
        if (has_escapes(t))
            return std::nullopt;
        break;
    case Kind::Atom:
    case Kind::Literal:
        break;
    default:
        return std::nullopt;
    }
    const std::string_view text = as_text(t.raw);
    if (!is_valid_utf8(text))
        return std::nullopt;
    return text;
}

// The text of a scalar token, charged: atoms and quoted strings decoded
// leniently, literals only when they are valid UTF-8. Nothing for the
// others.
std::expected<std::optional<std::string>, ProtocolError> token_text(const Token& t,
                                                                    MemoryBudget& budget) {
    // Nearly every token is its own text, whose size is known before it is
    // made: charged at that at once, not at the most lenient decoding could
    // take and then again.
    if (auto own = own_text(t)) {
        auto charged = budget.charge(exact_text_size(own->size()));
        if (!charged)
            return std::unexpected(std::move(charged).error());
        return std::optional<std::string>(std::in_place, *own);
    }
    switch (t.kind) {
    case Kind::Atom:
        return charged_text(t.raw.size(), true, budget, [&] { return utf8_lossy(as_text(t.raw)); });
    case Kind::Quoted:
        return charged_text(t.raw.size(), true, budget, [&] {
            return has_escapes(t) ? utf8_lossy(unescape_quoted(t.raw)) : utf8_lossy(as_text(t.raw));
        });
    default: // a literal that is no UTF-8, or no scalar
        return std::optional<std::string>();
    }
}

// The bytes whose text a short token has, for names and numbers that are
// only compared with ASCII: an atom's own bytes, a quoted string without its
// escapes, a literal that is valid UTF-8. Lenient decoding only replaces
// bytes that are no ASCII, so comparing these with ASCII text gives what
// comparing the decoded text would. Nothing when the token has no text.
std::optional<std::string_view> plain_text(const Token& t, std::string& scratch) {
    switch (t.kind) {
    case Kind::Atom:
        return as_text(t.raw);
    case Kind::Quoted:
        if (!has_escapes(t))
            return as_text(t.raw);
        scratch = unescape_quoted(t.raw);
        return std::string_view(scratch);
    case Kind::Literal:
        if (!is_valid_utf8(as_text(t.raw)))
            return std::nullopt;
        return as_text(t.raw);
    default:
        return std::nullopt;
    }
}

} // namespace orvan::protocol
