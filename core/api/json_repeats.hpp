#pragma once

// Repeated object keys in a JSON text. A parsed document keeps only the last
// value of a repeated key, so text that names a key twice must be judged on
// the text itself, before it becomes a document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::api {

// The first key that an object of the text names twice, among the objects
// nested at most `max_depth` levels deep (the outermost value is level 1);
// none for text without such repeats and for text that is not JSON.
std::optional<std::string> find_repeated_key(std::string_view text,
                                             std::size_t max_depth = SIZE_MAX);

} // namespace orvan::api
