#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvan {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Trims White_Space code points from both ends of a UTF-8 text. Invalid
// bytes are not white space and stop the trim.
std::string_view trim_white_space(std::string_view text);

// Case folding of the ASCII letters only; every other byte is kept.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// True when the text holds CR, LF or NUL: bytes that would end or split a
// protocol line or a header if the text were written into one.
inline bool has_cr_lf_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The pieces one after the other, in a string sized once. Where a literal
// would be added to a temporary string ("%" + fold_case(term)), g++ 12 at -O3
// warns falsely inside the standard library's operator+ (-Wrestrict): this
// builds the same text without it.
std::string concat(std::initializer_list<std::string_view> pieces);

// A time limit as failure texts name it: "30s" for whole seconds, else the
// seconds with as many decimals as it takes ("1.5s", "0.25s").
std::string seconds_text(std::chrono::milliseconds limit);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

} // namespace orvan
