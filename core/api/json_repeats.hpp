#pragma once

// Repeated object keys in a JSON text. A parsed document keeps only the last
// value of a repeated key, so text that names a key twice must be judged on
// the text itself, before it becomes a document.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::api {

// The first key that an object of the text names twice, at any depth; none
// for text without repeats and for text that is not JSON.
std::optional<std::string> find_repeated_key(std::string_view text);

// For a text whose top level is an object: each top-level key whose value
// holds an object that names a key twice, with the first such key. Repeats
// among the top-level keys themselves are not reported.
std::map<std::string, std::string> repeated_keys_by_member(std::string_view text);

} // namespace orvan::api
