#pragma once

#include "common/text.hpp"

#include <string_view>

namespace orvan::store {

// The store's names for the common Unicode white-space helpers.
inline bool is_unicode_space(char32_t cp) { return is_white_space(cp); }
inline std::string_view trim_unicode_space(std::string_view text) {
    return trim_white_space(text);
}

} // namespace orvan::store
