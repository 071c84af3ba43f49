/*
 * Checks that an image type is told from leading bytes alone, and that anything unrecognised, SVG
 * and HTML included, gives no type.
 */
#include "common/image_type.hpp"

#include <gtest/gtest.h>

namespace orvan {
namespace {

TEST(ImageType, ToldByTheFirstBytes) {
    using namespace std::string_literals;
    // The s suffix keeps embedded zero bytes, which would end a plain literal. A bare "\x89PNG" is
    // too short to match, and RIFF counts only with WEBP at offset 8, so WAVE is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x89PNG\r\n\x1a\n...."s, "image/png"},
        {"\xFF\xD8\xFF\xE0...."s, "image/jpeg"},
        {"GIF89a...."s, "image/gif"},
        {"GIF87a...."s, "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"BM" + std::string(30, '\0'), "image/bmp"},
        {"\0\0\1\0\1\0"s + std::string(20, '\0'), "image/x-icon"},
        {"\0\0\0\x1c"s + "ftypavif" + std::string(8, '\0'), "image/avif"},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>", ""},
        {"<html>", ""},
        {"\x89PNG"s, ""},
        {"RIFF\x10\0\0\0WAVEfmt "s, ""},
        {"", ""},
    };
    for (const auto& [bytes, type] : cases)
        EXPECT_EQ(std::string(sniff_image_type(as_bytes(bytes)).value_or("")), type) << bytes;
}

} // namespace
} // namespace orvan
