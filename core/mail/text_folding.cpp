#include "mail/text_folding.hpp"

#include "common/utf.hpp"

#include <array>
#include <cstdint>

namespace orvan::mail {

namespace {

// Placeholders are U+F0000 onwards (plane 15, private use); U+FFFFE and
// U+FFFFF are noncharacters, so one plane gives 65534 of them.
constexpr std::size_t kMaxRuns = 0xFFFE;
constexpr char32_t kFirstPlaceholder = 0xF0000;
// Shorter stretches save the parser too little to be worth a lookup.
constexpr std::size_t kMinFoldBytes = 16;

enum Kind : std::uint8_t { kStop, kInert, kSpace, kDash };

constexpr std::array<std::uint8_t, 128> make_ascii_kinds() {
    std::array<std::uint8_t, 128> kinds{};
    for (int c = 0x20; c < 0x7F; ++c)
        kinds[c] = kInert;
    for (char c : {'<', '>', '&', '"', '\'', ']'})
        kinds[static_cast<unsigned char>(c)] = kStop;
    kinds['-'] = kDash;
    for (char c : {'\t', '\n', '\f', ' '})
        kinds[static_cast<unsigned char>(c)] = kSpace;
    return kinds;
}

constexpr std::array<std::uint8_t, 128> kAsciiKinds = make_ascii_kinds();

// The kind of the character at `pos` and its length in bytes.
Kind kind_at(std::string_view s, std::size_t pos, std::size_t& length) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        length = 1;
        return static_cast<Kind>(kAsciiKinds[b]);
    }
    std::size_t at = pos;
    char32_t cp = next_utf8(s, at);
    length = at - pos;
    if (cp == 0xFFFD && length != 3)
        return kStop; // not UTF-8: the parser's replacement is its own business
    if (cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE || cp == 0xFEFF ||
        cp >= kFirstPlaceholder)
        return kStop;
    return kInert;
}

void append_placeholder(std::string& out, std::size_t index) {
    append_utf8(out, kFirstPlaceholder + char32_t(index));
}

// The index of the placeholder at `pos`, or -1 when none starts there.
long placeholder_at(std::string_view s, std::size_t pos) {
    if (pos + 4 > s.size() || static_cast<unsigned char>(s[pos]) != 0xF3 ||
        (static_cast<unsigned char>(s[pos + 1]) & 0xF0) != 0xB0)
        return -1;
    return long(static_cast<unsigned char>(s[pos + 1]) & 0x0F) << 12 |
           long(static_cast<unsigned char>(s[pos + 2]) & 0x3F) << 6 |
           long(static_cast<unsigned char>(s[pos + 3]) & 0x3F);
}

// What may stand between the "&" and the ";" of a character reference.
bool is_reference_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

bool is_digit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

bool starts_template_tag(std::string_view s, std::size_t at) {
    static constexpr std::string_view kTemplate = "template";
    if (at + 1 + kTemplate.size() > s.size())
        return false;
    for (std::size_t k = 0; k < kTemplate.size(); ++k)
        if ((s[at + 1 + k] | 0x20) != kTemplate[k])
            return false;
    return true;
}

// Whether folding could change the parse: the text holds, or can make the
// parser produce, a character of the placeholders' plane (one written out,
// or a numeric reference to one); or it holds a template, inside which a
// column group keeps the white space of text and drops the rest.
bool folding_unsafe(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == '<' && starts_template_tag(s, i))
            return true;
        if (b >= 0xF3 && i + 1 < s.size()) {
            auto next = static_cast<unsigned char>(s[i + 1]);
            if ((b == 0xF3 && next >= 0xB0) || b == 0xF4)
                return true;
        }
        if (b != '&' || i + 1 >= s.size() || s[i + 1] != '#')
            continue;
        std::size_t at = i + 2;
        bool hex = at < s.size() && (s[at] == 'x' || s[at] == 'X');
        if (hex)
            ++at;
        char32_t value = 0;
        for (; at < s.size() && is_digit(s[at], hex); ++at) {
            char c = s[at];
            char32_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            value = value * (hex ? 16 : 10) + digit;
            if (value >= kFirstPlaceholder)
                return true;
        }
    }
    return false;
}

} // namespace

FoldedText FoldedText::fold(std::string_view html) {
    FoldedText out;
    if (html.size() < kMinFoldBytes || folding_unsafe(html))
        return out;
    bool certain = true; // the tokenizer is in one of the states named above
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < html.size()) {
        if (html[i] == '>') {
            certain = true;
            ++i;
            continue;
        }
        if (!certain) {
            // A ">" is never part of a longer UTF-8 sequence.
            ++i;
            continue;
        }
        if (html[i] == '&') {
            // A character reference ended by ";" leaves the tokenizer in
            // the state it was read from; any other "&" ends the certainty.
            std::size_t end = i + 1;
            while (end < html.size() && is_reference_char(html[end]))
                ++end;
            if (end < html.size() && html[end] == ';') {
                i = end + 1;
                continue;
            }
            certain = false;
            ++i;
            continue;
        }
        std::size_t length = 0;
        Kind kind = kind_at(html, i, length);
        if (kind == kStop) {
            certain = false;
            ++i;
            continue;
        }
        if (kind == kSpace || kind == kDash) {
            i += length;
            continue;
        }
        std::size_t start = i;
        i += length;
        while (i < html.size() && kind_at(html, i, length) != kStop)
            i += length;
        // Dashes and "!" at the end stay out: "--" or "--!" and a ">" after
        // the stretch close a comment, which the placeholder and a ">"
        // would not.
        std::size_t end = i;
        while (end > start && (html[end - 1] == '-' || html[end - 1] == '!'))
            --end;
        if (end - start < kMinFoldBytes || out.runs_.size() == kMaxRuns)
            continue;
        i = end;
        out.folded_.append(html.substr(copied, start - copied));
        append_placeholder(out.folded_, out.runs_.size());
        out.runs_.push_back(html.substr(start, i - start));
        out.saved_ += i - start - 4;
        copied = i;
    }
    if (out.runs_.empty()) {
        out.folded_.clear();
        return out;
    }
    out.folded_.append(html.substr(copied));
    return out;
}

bool FoldedText::holds_placeholder(std::string_view text) const {
    for (std::size_t at = text.find('\xF3'); at != std::string_view::npos;
         at = text.find('\xF3', at + 1))
        if (placeholder_at(text, at) >= 0)
            return true;
    return false;
}

std::string_view FoldedText::expand(std::string_view text, std::string& scratch) const {
    std::size_t at = text.find('\xF3');
    if (runs_.empty() || at == std::string_view::npos)
        return text;
    scratch.clear();
    std::size_t copied = 0;
    for (; at != std::string_view::npos; at = text.find('\xF3', at + 1)) {
        long index = placeholder_at(text, at);
        if (index < 0 || std::size_t(index) >= runs_.size())
            continue;
        scratch.append(text.substr(copied, at - copied));
        scratch.append(runs_[std::size_t(index)]);
        copied = at + 4;
        at += 3;
    }
    if (copied == 0)
        return text;
    scratch.append(text.substr(copied));
    return scratch;
}

} // namespace orvan::mail
