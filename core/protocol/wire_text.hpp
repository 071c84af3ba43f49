#pragma once

#include <string_view>

namespace orvan::protocol {

// Removes characters with the Unicode White_Space property from the end only
// (reply lines keep their leading blanks).
std::string_view trim_white_space_end(std::string_view text);

} // namespace orvan::protocol
