#pragma once

#include <string_view>

namespace orvan::store {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

} // namespace orvan::store
