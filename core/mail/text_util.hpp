#pragma once

// Small text helpers shared by the mail readers. White space here is the
// Unicode White_Space property, found in UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvan::mail {

// Length of the white-space character that starts `s`, or 0.
std::size_t leading_ws_len(std::string_view s);
// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_ws_len(std::string_view s);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

// Folds only A-Z.
std::string ascii_lower(std::string_view s);
// The same for one byte.
inline char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
inline bool is_ascii_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view s);

} // namespace orvan::mail
