#include "mail/transfer_encoding.hpp"

#include "common/base64.hpp"
#include "mail/text_util.hpp"

#include <cstdint>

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

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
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
    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : body) {
        if (c == '=')
            break;
        int v = base64_value(c);
        if (v < 0)
            continue;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        if (++held == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            held = 0;
        }
    }
    // Two symbols carry one byte, three carry two; a lone one carries none.
    if (held == 2) {
        out.push_back(static_cast<char>(bits >> 4));
    } else if (held == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out;
}

std::string decode_declared_transfer_encoding(std::string_view encoding, std::string_view body) {
    if (ascii_lower(trim(encoding)) == "base64")
        return decode_base64_lenient(body);
    return decode_transfer_encoding(trim(encoding), body);
}

} // namespace orvan::mail
