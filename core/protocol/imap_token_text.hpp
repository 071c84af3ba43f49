#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/imap_cursor.hpp"
#include "protocol/memory_budget.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// What the readers of response lines make of one token, charged to the
// answer's budget as it is made.
namespace orvan::protocol {

// What a text made from `raw` may take at most: lenient decoding turns each
// invalid byte into three.
inline std::size_t most_text(std::size_t raw, bool lenient) {
    return heap_size((lenient ? 3 * raw : raw) + 1);
}

// What a string of `size` bytes made to the byte takes beside itself: a
// string keeps up to 15 bytes within itself.
inline std::size_t exact_text_size(std::size_t size) {
    return size > 15 ? heap_size(size + 1) : 0;
}

// A string made by `make` from `raw` bytes, charged first at the most it can
// take and then at what it takes.
template <class Make>
std::expected<std::string, ProtocolError> charged_text(std::size_t raw, bool lenient,
                                                       MemoryBudget& budget, Make&& make) {
    const std::size_t most = most_text(raw, lenient);
    auto charged = budget.charge(most);
    if (!charged)
        return std::unexpected(std::move(charged).error());
    std::string text = make();
    budget.release(most);
    (void)budget.charge(heap_size_of(text)); // no more than just released
    return text;
}

// The bytes of a scalar token as the server meant them: a quoted string's
// escapes removed. Charged.
std::expected<Bytes, ProtocolError> charged_bytes(const ImapCursor::Token& t, MemoryBudget& budget);

// The text of a scalar token where it is the token's own bytes: an atom or
// a quoted string without escapes, or a literal, that is valid UTF-8 (which
// lenient decoding keeps as it is). Nothing when the text must be made
// (escapes, bytes that are no UTF-8) or the token has none: token_text
// tells those apart.
std::optional<std::string_view> own_text(const ImapCursor::Token& t);

// The text of a scalar token, charged: atoms and quoted strings decoded
// leniently, literals only when they are valid UTF-8. Nothing for the
// others.
std::expected<std::optional<std::string>, ProtocolError> token_text(const ImapCursor::Token& t,
                                                                    MemoryBudget& budget);

// The bytes whose text a short token has, for names and numbers that are
// only compared with ASCII: an atom's own bytes, a quoted string without its
// escapes, a literal that is valid UTF-8. Lenient decoding only replaces
// bytes that are no ASCII, so comparing these with ASCII text gives what
// comparing the decoded text would. Nothing when the token has no text.
std::optional<std::string_view> plain_text(const ImapCursor::Token& t, std::string& scratch);

} // namespace orvan::protocol
