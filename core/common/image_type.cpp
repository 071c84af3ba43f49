/*
 * Tells an image's type by comparing signatures at fixed offsets, the first match winning. Nothing
 * is decoded, so a match does not mean that the rest is well-formed.
 */
#include "common/image_type.hpp"

#include <array>
#include <cstring>

namespace orvan {

namespace {

// The size test comes first, so that memcmp stays inside short input.
bool starts_with(ByteView bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

} // namespace

std::optional<std::string_view> sniff_image_type(ByteView bytes) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts_with(bytes, "\xFF\xD8\xFF"sv))
        return "image/jpeg";
    if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv))
        return "image/gif";
    if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBPVP"sv, 8))
        return "image/webp";
    if (starts_with(bytes, "BM"sv) && bytes.size() >= 26)
        return "image/bmp";
    // The signature begins with a zero byte: without the sv suffix it would be an empty string and
    // match everything.
    if (starts_with(bytes, "\0\0\1\0"sv) && bytes.size() >= 22 && (bytes[4] | bytes[5]) != 0)
        return "image/x-icon";
    // ISO base media file: a "ftyp" box whose major brand is an AVIF one.
    if (starts_with(bytes, "ftyp"sv, 4) &&
        (starts_with(bytes, "avif"sv, 8) || starts_with(bytes, "avis"sv, 8)))
        return "image/avif";
    return std::nullopt;
}

} // namespace orvan
