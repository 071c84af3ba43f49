/*
 * Turns bytes into padded Base64 and back, using one 64-character alphabet and a reverse table
 * built from it at compile time. Both directions go group by group, three bytes against four
 * characters, packed into the low 24 bits of one integer. Decoding stops at the first fault with
 * an error value that carries no position, so base64_refusal_text walks the text afresh to name
 * the byte and offset. The two check in different orders: "QQ==" plus a line feed is BadLength to
 * the decoder, but "Invalid symbol 10, offset 4." in the refusal text.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace orvan {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: a character's byte value indexes its 6-bit value, and -1 marks whatever
// lies outside, "=" included.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto table = make_table();

} // namespace

std::string_view base64_error_text(Base64Error e) {
    switch (e) {
    case Base64Error::BadLength:
        return "base64 length is not a multiple of 4";
    case Base64Error::BadCharacter:
        return "invalid base64 character";
    case Base64Error::BadPadding:
        return "invalid base64 padding";
    case Base64Error::NonZeroTrailingBits:
        return "base64 has non-zero trailing bits";
    }
    return "invalid base64";
}

// Both directions write into a buffer sized once: a push_back a byte costs
// seconds for the 25 MiB of an attachment in a checked build.
std::string base64_encode(ByteView data) {
    // Rounds up to whole groups: 0 bytes give 0 characters, 1 to 3 give 4, and 4 give 8.
    std::string out((data.size() + 2) / 3 * 4, '\0');
    char* p = out.data();
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3, p += 4) {
        // For "Man" this is 0x4D616E, which splits into 19, 22, 5 and 46, so "TWFu".
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        p[0] = alphabet[v >> 18 & 63];
        p[1] = alphabet[v >> 12 & 63];
        p[2] = alphabet[v >> 6 & 63];
        p[3] = alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    // One byte left over fills two characters, the second with four zero bits at its end; two
    // bytes fill three.
    if (rest == 1) {
        const std::uint32_t v = data[i] << 16;
        p[0] = alphabet[v >> 18 & 63];
        p[1] = alphabet[v >> 12 & 63];
        p[2] = '=';
        p[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        p[0] = alphabet[v >> 18 & 63];
        p[1] = alphabet[v >> 12 & 63];
        p[2] = alphabet[v >> 6 & 63];
        p[3] = '=';
    }
    return out;
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::unexpected(Base64Error::BadLength);
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = 1;
        if (text[text.size() - 2] == '=')
            pad = 2;
    }
    // The size is exact only if the padding is well formed; the loop below refuses any text where
    // it is not.
    Bytes out(text.size() / 4 * 3 - pad);
    std::uint8_t* p = out.data();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t data_chars = last ? 4 - pad : 4;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding places shift in zeros, so the data bits keep their usual position in the 24.
            if (j >= data_chars) {
                v <<= 6;
                continue;
            }
            if (c == '=')
                return std::unexpected(Base64Error::BadPadding);
            auto d = table[static_cast<unsigned char>(c)];
            if (d < 0)
                return std::unexpected(Base64Error::BadCharacter);
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        *p++ = static_cast<std::uint8_t>(v >> 16);
        // With two data characters only the top byte is data. "QQ==" gives 0x410000, so one byte
        // 0x41; "QR==" gives 0x411000 and is refused for the leftover 0x1000.
        if (data_chars == 2) {
            if ((v & 0xffff) != 0)
                return std::unexpected(Base64Error::NonZeroTrailingBits);
            break;
        }
        *p++ = static_cast<std::uint8_t>(v >> 8);
        if (data_chars == 3) {
            if ((v & 0xff) != 0)
                return std::unexpected(Base64Error::NonZeroTrailingBits);
            break;
        }
        *p++ = static_cast<std::uint8_t>(v);
    }
    return out;
}

std::string base64_refusal_text(std::string_view text) {
    auto symbol = [](std::size_t offset, unsigned char byte) {
        return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
               ".";
    };
    const std::size_t rem = text.size() % 4;
    // A single stray character at the end (a line break, say) is named
    // before the length is.
    if (rem == 1 && text.back() != '=' && table[static_cast<unsigned char>(text.back())] < 0)
        return symbol(text.size() - 1, static_cast<unsigned char>(text.back()));
    // Every quad but the last holds data only.
    std::size_t start = text.size() - rem;
    // A whole number of quads leaves the last one for the loop below; otherwise the incomplete
    // quad is the last. Lengths 8 and 6 both give 4.
    start = rem == 0 ? (start >= 4 ? start - 4 : 0) : start;
    for (std::size_t i = 0; i < start; ++i)
        if (table[static_cast<unsigned char>(text[i])] < 0)
            return symbol(i, static_cast<unsigned char>(text[i]));
    // The last quad: data, then at most two "=".
    std::size_t morsels = 0, padding = 0, first_padding = 0;
    std::uint32_t bits = 0;
    unsigned char last = 0;
    for (std::size_t k = 0; start + k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[start + k]);
        if (c == '=') {
            // A quad needs two data symbols before any "=", so "A===" is reported at offset 1.
            if (k < 2)
                return symbol(start + (padding ? first_padding : k), c);
            if (padding++ == 0)
                first_padding = k;
            continue;
        }
        // Data after padding puts the blame on the first "=", not on the data: "QQ=A" names offset
        // 2.
        if (padding)
            return symbol(start + first_padding, '=');
        if (table[c] < 0)
            return symbol(start + k, c);
        last = c;
        bits = bits << 6 | static_cast<std::uint32_t>(table[c]);
        ++morsels;
    }
    // One symbol holds 6 bits, too few for a byte: "QUJDR" gives length 5.
    if (!text.empty() && morsels < 2)
        return "Invalid input length: " + std::to_string(start + morsels);
    if ((padding + morsels) % 4 != 0)
        return "Invalid padding";
    // Two symbols carry one byte and four spare bits, three carry two bytes
    // and two spare bits; spare bits must be zero.
    const std::uint32_t spare = morsels == 2 ? 0xF : morsels == 3 ? 0x3 : 0;
    // "QR==" ends in the bits 0001, so symbol 82 at offset 1 is named.
    if (bits & spare)
        return "Invalid last symbol " + std::to_string(last) + ", offset " +
               std::to_string(start + morsels - 1) + ".";
    return "Invalid padding";
}

} // namespace orvan
