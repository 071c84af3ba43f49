#include "crypto/pgp/text.hpp"

#include "common/utf.hpp"

#include <cstdint>
#include <cstring>

namespace orvan::crypto::pgp {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes strictly: an invalid sequence gives nothing, so no byte of it
// counts as white space.
std::size_t valid_sequence(std::string_view s, std::size_t pos, char32_t& cp) {
    std::size_t p = pos;
    cp = next_utf8(s, p);
    return cp == 0xFFFD && p - pos == 1 ? 0 : p - pos;
}

} // namespace

std::string_view trim_unicode_space_end(std::string_view text) {
    // Walk back one character at a time. Reading forward, every byte that is
    // not a continuation byte starts a character (an invalid sequence takes
    // one byte), so the character ending at `end`, if any, begins at the
    // last such byte: a long text is not decoded from its start.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp = 0;
        std::size_t len = valid_sequence(text, start, cp);
        if (len == 0 || start + len != end || !is_white_space(cp))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t len = valid_sequence(text, pos, cp);
        if (len == 0 || !is_white_space(cp))
            break;
        pos += len;
    }
    return trim_unicode_space_end(text.substr(pos));
}

std::string utf8_with_replacement(std::string_view bytes) {
    // One U+FFFD per maximal subpart of an ill-formed sequence (Unicode's
    // recommended practice, as browsers and other decoders do): a character
    // cut short gives one replacement, not one per byte.
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Runs of ASCII, eight bytes at a time, are copied as they are.
        std::size_t run = pos;
        while (run + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + run, 8);
            if (word & 0x8080808080808080u)
                break;
            run += 8;
        }
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80)
            ++run;
        out.append(bytes.substr(pos, run - pos));
        pos = run;
        if (pos == bytes.size())
            break;
        auto b = static_cast<unsigned char>(bytes[pos]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        std::size_t n = 1;
        while (len != 0 && n < len && pos + n < bytes.size()) {
            auto c = static_cast<unsigned char>(bytes[pos + n]);
            if (c < (n == 1 ? lo : 0x80) || c > (n == 1 ? hi : 0xBF))
                break;
            ++n;
        }
        if (len != 0 && n == len)
            out.append(bytes.substr(pos, n));
        else
            append_utf8(out, 0xFFFD);
        pos += n;
    }
    return out;
}

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace orvan::crypto::pgp
