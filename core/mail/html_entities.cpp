#include "mail/html_entities.hpp"

#include "common/utf.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace orvan::mail {

namespace {

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "mail/html_entities.inc"
};

// The longest name in the table, its ";" included.
constexpr std::size_t kLongestName = [] {
    std::size_t longest = 0;
    for (const auto& r : kNamedReferences)
        longest = std::max(longest, r.name.size());
    return longest;
}();

// What browsers make of the numeric references 0x80 to 0x9F: the
// windows-1252 characters at those bytes (the five it leaves unassigned
// stay as the C1 controls).
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const NamedReference* find_name(std::string_view name) {
    auto it =
        std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                         [](const NamedReference& r, std::string_view n) { return r.name < n; });
    return it != std::end(kNamedReferences) && it->name == name ? &*it : nullptr;
}

void append_code_point(std::string& out, char32_t cp) {
    if (cp == 0xA0)
        cp = ' ';
    append_utf8(out, cp);
}

// A numeric reference after "&#": the bytes it takes, or 0 when there are
// no digits (the text then stays as it is).
std::size_t numeric(std::string_view s, std::string& out) {
    std::size_t i = 0;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex)
        ++i;
    const std::size_t digits_start = i;
    std::uint32_t value = 0;
    bool too_big = false;
    for (int d; i < s.size() && (d = digit_value(s[i], hex)) >= 0; ++i) {
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (value > 0x10FFFF) {
            too_big = true;
            value = 0x110000; // keeps the sum bounded while the digits go on
        }
    }
    if (i == digits_start)
        return 0;
    if (i < s.size() && s[i] == ';')
        ++i;
    char32_t cp = static_cast<char32_t>(value);
    if (too_big || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    else if (cp >= 0x80 && cp <= 0x9F)
        cp = kWindows1252High[cp - 0x80];
    append_code_point(out, cp);
    return i;
}

// A named reference after "&": the bytes it takes, or 0 when no name of
// the table begins the text.
std::size_t named(std::string_view s, std::string& out) {
    std::size_t run = 0;
    while (run < s.size() && run < kLongestName && is_alnum(s[run]))
        ++run;
    std::size_t longest = run;
    if (run < s.size() && s[run] == ';')
        ++longest;
    for (std::size_t len = longest; len > 0; --len) {
        const NamedReference* r = find_name(s.substr(0, len));
        if (!r)
            continue;
        if (r->text == "\u00A0")
            out.push_back(' ');
        else
            out.append(r->text);
        return len;
    }
    return 0;
}

} // namespace

std::string decode_html_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos)
            break;
        out.append(text.substr(i, amp - i));
        std::string_view rest = text.substr(amp + 1);
        std::size_t taken =
            !rest.empty() && rest[0] == '#' ? numeric(rest.substr(1), out) : named(rest, out);
        if (taken == 0) {
            out.push_back('&');
            i = amp + 1;
        } else {
            i = amp + 1 + taken + (rest[0] == '#' ? 1 : 0);
        }
    }
    out.append(text.substr(i));
    return out;
}

} // namespace orvan::mail
