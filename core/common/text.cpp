/*
 * Trims, case-maps, compares, joins and formats text, and checks or repairs UTF-8. Work on code
 * points goes through next_utf8; trimming and validation reach it by way of valid_sequence_at,
 * which tells a decoding failure from a real U+FFFD. The ASCII helpers go byte by byte, which is
 * sound on UTF-8 because the bytes of a multi-byte sequence are all 0x80 or above. No state is
 * kept between calls.
 */
#include "common/text.hpp"

#include "common/utf.hpp"

#include <cstdint>
#include <cstring>

namespace orvan {

bool is_white_space(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // U+200B, right after this run of spaces, is not White_Space and must stay outside the
        // range.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

namespace {

// Length in bytes of the valid UTF-8 sequence at `pos`, 0 when invalid.
std::size_t valid_sequence_at(std::string_view s, std::size_t pos, char32_t& cp) {
    // next_utf8 reads s[p] at once, so pos must be below s.size().
    std::size_t p = pos;
    cp = next_utf8(s, p);
    std::size_t len = p - pos;
    // next_utf8 yields U+FFFD over one byte for an invalid sequence; a real
    // U+FFFD is three bytes long.
    if (cp == 0xFFFD && len != 3)
        return 0;
    return len;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    // An ASCII byte is always a sequence of its own, so text that begins and
    // ends with ASCII other than white space has nothing to trim.
    auto plain = [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x80 && !is_white_space(b);
    };
    if (!text.empty() && plain(text.front()) && plain(text.back()))
        return text;
    // start == text.size() means that nothing but white space has been seen, as a real start is
    // smaller. end moves past each sequence that is kept, so inner spaces stay and trailing ones
    // drop out: " a b " gives start 1 and end 4.
    std::size_t start = text.size(), end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp;
        std::size_t len = valid_sequence_at(text, pos, cp);
        bool space = len != 0 && is_white_space(cp);
        // An invalid byte is stepped over alone and counts as text; with a length of 0 the loop
        // would never advance.
        if (len == 0)
            len = 1;
        if (!space) {
            if (start == text.size())
                start = pos;
            end = pos + len;
        }
        pos += len;
    }
    if (start == text.size())
        return text.substr(0, 0);
    return text.substr(start, end - start);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    std::string out;
    out.reserve(size);
    for (std::string_view piece : pieces)
        out += piece;
    return out;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: for 1001 ms the remainder 1 becomes
        // "1001", then "001". For 250 ms it is "250", cut to "25" below. The remainder is not zero
        // here, so the loop meets another digit before the string runs empty.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += "." + fraction;
    }
    return text + "s";
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        // Mail is mostly ASCII: skip it eight bytes at a time.
        if (std::uint64_t word; pos + 8 <= bytes.size()) {
            // memcpy allows any alignment. The mask tests the top bit of all eight bytes, so byte
            // order does not matter.
            std::memcpy(&word, bytes.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp;
        std::size_t len = valid_sequence_at(bytes, pos, cp);
        if (len == 0)
            return false;
        pos += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    // Each invalid byte grows from one byte to three, so the spare 8 bytes cover four of them;
    // beyond that the string may reallocate.
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();)
        append_utf8(out, next_utf8(bytes, pos));
    return out;
}

} // namespace orvan
