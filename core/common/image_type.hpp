#pragma once

#include "common/bytes.hpp"

#include <optional>
#include <string_view>

namespace orvan {

// The MIME type of an image told by its first bytes: PNG, JPEG, GIF, WebP,
// BMP, ICO and AVIF. Nothing for anything else, SVG included: a vector
// image is a document that may carry script, and no magic number tells it
// apart from other XML.
std::optional<std::string_view> sniff_image_type(ByteView bytes);

} // namespace orvan
