#pragma once

#include "common/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvan {

// Lower-case hexadecimal.
std::string hex_encode(ByteView data);
// Accepts either case; nullopt for an odd length or a non-hex character.
std::optional<Bytes> hex_decode(std::string_view text);

} // namespace orvan
