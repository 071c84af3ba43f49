#include "common/base64_refusal.hpp"

#include <cstdint>

namespace orvan {

namespace {

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::uint32_t value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

} // namespace

std::string base64_refusal_text(std::string_view text) {
    auto symbol = [](std::size_t offset, unsigned char byte) {
        return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
               ".";
    };
    const std::size_t rem = text.size() % 4;
    // A single stray character at the end (a line break, say) is named
    // before the length is.
    if (rem == 1 && text.back() != '=' && !in_alphabet(static_cast<unsigned char>(text.back())))
        return symbol(text.size() - 1, static_cast<unsigned char>(text.back()));
    // Every quad but the last holds data only.
    std::size_t start = text.size() - rem;
    start = rem == 0 ? (start >= 4 ? start - 4 : 0) : start;
    for (std::size_t i = 0; i < start; ++i)
        if (!in_alphabet(static_cast<unsigned char>(text[i])))
            return symbol(i, static_cast<unsigned char>(text[i]));
    // The last quad: data, then at most two "=".
    std::size_t morsels = 0, padding = 0, first_padding = 0;
    std::uint32_t bits = 0;
    unsigned char last = 0;
    for (std::size_t k = 0; start + k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[start + k]);
        if (c == '=') {
            if (k < 2)
                return symbol(start + (padding ? first_padding : k), c);
            if (padding++ == 0)
                first_padding = k;
            continue;
        }
        if (padding)
            return symbol(start + first_padding, '=');
        if (!in_alphabet(c))
            return symbol(start + k, c);
        last = c;
        bits = bits << 6 | value_of(c);
        ++morsels;
    }
    if (!text.empty() && morsels < 2)
        return "Invalid input length: " + std::to_string(start + morsels);
    if ((padding + morsels) % 4 != 0)
        return "Invalid padding";
    // Two symbols carry one byte and four spare bits, three carry two bytes
    // and two spare bits; spare bits must be zero.
    const std::uint32_t spare = morsels == 2 ? 0xF : morsels == 3 ? 0x3 : 0;
    if (bits & spare)
        return "Invalid last symbol " + std::to_string(last) + ", offset " +
               std::to_string(start + morsels - 1) + ".";
    return "Invalid padding";
}

} // namespace orvan
