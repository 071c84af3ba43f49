#pragma once

#include "common/text.hpp"

#include <filesystem>
#include <string>

namespace orvan::start {

// A path as shown in a line for the user: bytes that are not UTF-8 replaced.
inline std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

} // namespace orvan::start
