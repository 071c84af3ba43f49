#include "mail/transfer_encoding.hpp"

#include "common/base64.hpp"
#include "mail/text_util.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvan::mail {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of each base64 symbol, -1 for every other byte: a table, as
// attachments of megabytes go through it.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

int base64_value(char c) {
    return kBase64Values[static_cast<unsigned char>(c)];
}

// What the lenient reading takes of BODY: up to the first "=".
std::string_view base64_data(std::string_view body) {
    const std::size_t pad = body.find('=');
    return pad == std::string_view::npos ? body : body.substr(0, pad);
}

// The base64 symbols in DATA, sixteen bytes at a time where the processor
// can: a table lookup per byte of an attachment of megabytes cost more than
// reading it from the server. Each lane of a block counts its symbols in a
// byte (a symbol's lane compares as -1, which is subtracted), for at most 255
// blocks before the lanes are summed: the baseline x86-64 has no popcount
// instruction, and a call per block to the compiler's own took most of the
// time.
std::size_t count_base64_symbols(std::string_view data) {
    std::size_t symbols = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // A byte is in [lo, lo + n) when, shifted by 0x80 - lo, it is below
    // -128 + n as a signed byte.
    auto in_range = [](__m128i v, char lo, int n) {
        return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo))),
                              _mm_set1_epi8(static_cast<char>(-128 + n)));
    };
    constexpr std::size_t kBlocksPerSum = 255;
    while (data.size() - i >= 16) {
        const std::size_t blocks = std::min((data.size() - i) / 16, kBlocksPerSum);
        __m128i lanes = _mm_setzero_si128();
        for (std::size_t b = 0; b < blocks; ++b, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + i));
            // Setting bit 0x20 makes upper-case letters lower-case and no
            // other byte a letter.
            const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
            const __m128i digit = in_range(v, '0', 10);
            const __m128i sign = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
            lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_or_si128(letter, digit), sign));
        }
        // The sums of the low and the high eight lanes, one in each half.
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        symbols += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                   static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < data.size(); ++i)
        symbols += base64_value(data[i]) >= 0 ? 1 : 0;
    return symbols;
}

} // namespace

std::string decode_quoted_printable(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (c != '=' || i + 1 == in.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (in[i + 1] == '\n') {
            i += 2;
            continue;
        }
        if (in[i + 1] == '\r' && i + 2 < in.size() && in[i + 2] == '\n') {
            i += 3;
            continue;
        }
        if (i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 3;
                continue;
            }
        }
        out.push_back('=');
        ++i;
    }
    return out;
}

std::string decode_transfer_encoding(std::string_view encoding, std::string_view body) {
    std::string name = ascii_lower(encoding);
    if (name == "quoted-printable")
        return decode_quoted_printable(body);
    if (name == "base64") {
        std::string compact;
        compact.reserve(body.size());
        for (char c : body)
            if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ')
                compact.push_back(c);
        if (auto decoded = base64_decode(compact))
            return std::string(as_text(*decoded));
    }
    return std::string(body);
}

std::string decode_base64_lenient(std::string_view body) {
    const std::string_view data = base64_data(body);
    std::string out(data.size() / 4 * 3 + 2, '\0');
    std::size_t at = 0;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : data) {
        const int v = base64_value(c);
        if (v < 0)
            continue;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        if (++held == 4) {
            out[at++] = static_cast<char>(bits >> 16);
            out[at++] = static_cast<char>(bits >> 8);
            out[at++] = static_cast<char>(bits);
            bits = 0;
            held = 0;
        }
    }
    // Two symbols carry one byte, three carry two; a lone one carries none.
    if (held == 2) {
        out[at++] = static_cast<char>(bits >> 4);
    } else if (held == 3) {
        out[at++] = static_cast<char>(bits >> 10);
        out[at++] = static_cast<char>(bits >> 2);
    }
    out.resize(at);
    return out;
}

std::size_t declared_decoded_size(std::string_view encoding, std::string_view body) {
    const std::string name = ascii_lower(trim(encoding));
    if (name == "base64") {
        const std::size_t symbols = count_base64_symbols(base64_data(body));
        const std::size_t last = symbols % 4;
        return symbols / 4 * 3 + (last >= 2 ? last - 1 : 0);
    }
    if (name == "quoted-printable")
        return decode_quoted_printable(body).size();
    return body.size();
}

std::string decode_declared_transfer_encoding(std::string_view encoding, std::string_view body) {
    if (ascii_lower(trim(encoding)) == "base64")
        return decode_base64_lenient(body);
    return decode_transfer_encoding(trim(encoding), body);
}

} // namespace orvan::mail
