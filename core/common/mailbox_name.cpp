#include "common/mailbox_name.hpp"

#include "common/utf.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvan {

namespace {

// Modified base64 value of a run character; "&" counts as "+" when decoding,
// as servers and older clients have been seen to write it.
int run_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '&')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

std::optional<std::string> decode_run(std::string_view run) {
    if (run.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : run) {
        int v = run_value(c);
        if (v < 0)
            return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = static_cast<char32_t>(bytes[i] << 8 | bytes[i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size())
                return std::nullopt;
            char32_t lo = static_cast<char32_t>(bytes[i + 2] << 8 | bytes[i + 3]);
            if (lo < 0xDC00 || lo > 0xDFFF)
                return std::nullopt;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

bool is_run_char(char c) { return run_value(c) >= 0; }

} // namespace

std::string decode_mailbox_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        char c = name[i];
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        auto dash = name.find('-', i + 1);
        if (dash == std::string_view::npos) {
            out.push_back('&');
            ++i;
            continue;
        }
        if (dash == i + 1) {
            out.push_back('&');
            i = dash + 1;
            continue;
        }
        if (auto decoded = decode_run(name.substr(i + 1, dash - i - 1))) {
            out += *decoded;
            i = dash + 1;
        } else {
            out.push_back('&');
            ++i;
        }
    }
    return out;
}

bool is_modified_utf7(std::string_view name) {
    if (name.find('&') == std::string_view::npos)
        return false;
    std::size_t i = 0;
    while (i < name.size()) {
        if (name[i] != '&') {
            ++i;
            continue;
        }
        auto dash = name.find('-', i + 1);
        if (dash == std::string_view::npos)
            return false;
        auto run = name.substr(i + 1, dash - i - 1);
        if (!run.empty()) {
            if (run.size() % 4 == 1)
                return false;
            for (char c : run)
                if (!is_run_char(c))
                    return false;
        }
        i = dash + 1;
    }
    return true;
}

std::string encode_mailbox_name(std::string_view name) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string out;
    std::vector<char16_t> pending;
    auto flush = [&] {
        if (pending.empty())
            return;
        out.push_back('&');
        std::uint32_t acc = 0;
        int bits = 0;
        for (char16_t u : pending) {
            for (int shift : {8, 0}) {
                acc = acc << 8 | ((u >> shift) & 0xFF);
                bits += 8;
                while (bits >= 6) {
                    bits -= 6;
                    out.push_back(alphabet[(acc >> bits) & 63]);
                }
            }
        }
        if (bits > 0)
            out.push_back(alphabet[(acc << (6 - bits)) & 63]);
        out.push_back('-');
        pending.clear();
    };
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t cp = next_utf8(name, pos);
        if (cp >= 0x20 && cp <= 0x7E) {
            flush();
            if (cp == '&')
                out += "&-";
            else
                out.push_back(static_cast<char>(cp));
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            pending.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            pending.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            pending.push_back(static_cast<char16_t>(cp));
        }
    }
    flush();
    return out;
}

} // namespace orvan
