/*
 * Strips white space from the ends of UTF-8 text and folds letter case. The two length functions
 * measure one white-space character at an end, and the trim functions call them until they return
 * 0, so a multi-byte space goes whole. Trimmed results are views into the caller's bytes, while
 * lower-casing builds a new string.
 */
#include "mail/text_util.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvan::mail {

namespace {

// The White_Space characters outside ASCII, in UTF-8.
constexpr std::string_view kWideWs[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_ws(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::size_t leading_ws_len(std::string_view s) {
    if (s.empty())
        return 0;
    if (is_ascii_ws(s.front()))
        return 1;
    // No entry of kWideWs starts with a byte below 0x80, so plain text skips the search. Without
    // the cast, a signed char would make 0xE2 negative and pass it as ASCII.
    if (static_cast<unsigned char>(s.front()) < 0x80)
        return 0;
    for (auto w : kWideWs)
        if (s.starts_with(w))
            return w.size();
    return 0;
}

std::size_t trailing_ws_len(std::string_view s) {
    if (s.empty())
        return 0;
    if (is_ascii_ws(s.back()))
        return 1;
    if (static_cast<unsigned char>(s.back()) < 0x80)
        return 0;
    // Each entry begins with a lead byte, so in valid UTF-8 a match cannot start inside another
    // character.
    for (auto w : kWideWs)
        if (s.ends_with(w))
            return w.size();
    return 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = leading_ws_len(s))
        s.remove_prefix(n);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (std::size_t n = trailing_ws_len(s))
        s.remove_suffix(n);
    return s;
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    // Keeps s[i] in range in the loop; an empty prefix matches any text.
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

std::string unicode_lower(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii)
        return ascii_lower(s);
    auto u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace orvan::mail
