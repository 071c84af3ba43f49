/*
 * Writes a JSON string by copying stretches of plain text whole, broken only where a character
 * needs an escape. Words of eight bytes are tested first, and a plain one is skipped in one step.
 */
#include "common/json_text.hpp"

#include <cstdint>
#include <cstring>

namespace orvan {

namespace {

// Whether any of the word's eight bytes is below 0x20, a quote or a
// backslash: plain text is then copied eight bytes at a time.
bool word_needs_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    // Taking 0x20 from a byte below it sets the high bit; & ~word drops bytes from 0x80 up. A
    // borrow may flag the next byte wrongly, but only after a lower byte was rightly flagged, so
    // the answer for the whole word holds.
    return ((word - kOnes * 0x20) & ~word & kHighs) | has_zero_byte(word ^ (kOnes * '"')) |
           has_zero_byte(word ^ (kOnes * '\\'));
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::uint64_t word; i + 8 <= text.size()) {
            std::memcpy(&word, text.data() + i, 8);
            if (!word_needs_escape(word)) {
                // The loop's own ++i adds the eighth.
                i += 7;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Text from copied up to i is plain and still unwritten, so it must go out before the
        // escape.
        out.append(text, copied, i - copied);
        copied = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text, copied);
    out.push_back('"');
}

} // namespace orvan
