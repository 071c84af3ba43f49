#pragma once

#include "common/bytes.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace orvan {

enum class Base64Error {
    BadLength,     // not a multiple of four characters
    BadCharacter,  // outside the standard alphabet, or white space
    BadPadding,    // "=" anywhere but the last one or two places
    NonZeroTrailingBits,
};

std::string_view base64_error_text(Base64Error e);

// Standard alphabet with "=" padding.
std::string base64_encode(ByteView data);

// Strict: the standard alphabet only, padding required, no white space, and
// the unused bits of the last character must be zero, so that every byte
// sequence has exactly one accepted encoding.
std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

// Why base64_decode refuses the text, as the user is told it: "Invalid
// symbol {byte}, offset {n}.", "Invalid input length: {n}", "Invalid last
// symbol {byte}, offset {n}." or "Invalid padding", naming the first fault
// met. Only meaningful for a text that is refused.
std::string base64_refusal_text(std::string_view text);

} // namespace orvan
