#include "common/mailbox_name.hpp"

#include "common/utf.hpp"

#include <array>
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

// The UTF-16 units of a run whose characters are all modified base64, or
// nullopt when its length leaves the remainder 1 or it gives an odd number of
// bytes. Bits left over at the end that do not fill a byte are dropped.
std::optional<std::vector<char16_t>> run_units(std::string_view run) {
    if (run.size() % 4 == 1 || run.size() * 6 / 8 % 2 != 0)
        return std::nullopt;
    std::vector<char16_t> units;
    units.reserve(run.size() * 6 / 16);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : run) {
        acc = acc << 6 | static_cast<std::uint32_t>(run_value(c));
        bits += 6;
        if (bits >= 16) {
            bits -= 16;
            units.push_back(static_cast<char16_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return units;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// valid[k]: the units from k to the end are well-formed UTF-16.
std::vector<bool> valid_suffixes(const std::vector<char16_t>& units) {
    std::size_t n = units.size();
    std::vector<bool> valid(n + 1, true);
    for (std::size_t k = n; k-- > 0;) {
        if (is_high_surrogate(units[k]))
            valid[k] = k + 1 < n && is_low_surrogate(units[k + 1]) && valid[k + 2];
        else if (is_low_surrogate(units[k]))
            valid[k] = false;
        else
            valid[k] = valid[k + 1];
    }
    return valid;
}

void append_units(std::string& out, const std::vector<char16_t>& units, std::size_t from) {
    for (std::size_t k = from; k < units.size(); ++k) {
        char32_t u = units[k];
        if (is_high_surrogate(units[k])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
            ++k;
        }
        append_utf8(out, u);
    }
}

bool is_run_char(char c) { return run_value(c) >= 0; }

} // namespace

std::string decode_mailbox_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // A failed run is copied from its "&" on, so every "&" inside it is tried
    // again against the same "-". Names come from the server, and one full of
    // "&" would make that quadratic, so the tries that end at one "-" share
    // their work: the invalid characters are located once, and runs whose
    // lengths differ by a multiple of eight characters (48 bits, three
    // units) decode to suffixes of each other, so one decoding per length
    // modulo eight answers all of them.
    struct Decoded {
        std::size_t amp = 0; // the "&" it was decoded from
        std::vector<char16_t> units;
        std::vector<bool> valid;
    };
    std::size_t dash = std::string_view::npos;
    std::size_t last_invalid = 0; // a run starting before it holds a bad character
    std::array<std::optional<Decoded>, 8> decoded;
    std::size_t i = 0;
    while (i < name.size()) {
        if (name[i] != '&') {
            out.push_back(name[i]);
            ++i;
            continue;
        }
        if (dash == std::string_view::npos || dash < i) {
            dash = name.find('-', i + 1);
            if (dash == std::string_view::npos) {
                // No "-" follows this "&", so none follows any later one.
                out.append(name.substr(i));
                break;
            }
            last_invalid = i;
            for (std::size_t k = i + 1; k < dash; ++k)
                if (!is_run_char(name[k]))
                    last_invalid = k;
            decoded = {};
        }
        if (dash == i + 1) {
            out.push_back('&');
            i = dash + 1;
            continue;
        }
        std::size_t length = dash - i - 1;
        bool ok = false;
        if (last_invalid <= i) {
            auto& d = decoded[length % 8];
            if (!d) {
                if (auto units = run_units(name.substr(i + 1, length))) {
                    auto valid = valid_suffixes(*units);
                    d = Decoded{i, std::move(*units), std::move(valid)};
                }
            }
            if (d) {
                std::size_t from = (i - d->amp) / 8 * 3;
                if (d->valid[from]) {
                    append_units(out, d->units, from);
                    ok = true;
                }
            }
        }
        if (ok) {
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
