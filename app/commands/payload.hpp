#pragma once

#include "api/json_read.hpp"
#include "common/bytes.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace orvan::commands {

// Arguments nested deeper than this are refused before anything walks them:
// serialising or copying a value recurses once per level.
inline constexpr std::size_t kMaxArgumentDepth = 128;

// The call's body as the page sent it.
struct BytesPayload {
    Bytes data;
};
// JSON that may not be taken apart (too deeply nested); the first argument a
// command reads fails with the detail.
struct UnreadablePayload {
    std::string detail;
};
using Payload = std::variant<api::ArgJson, BytesPayload, UnreadablePayload>;

// The member a parsed payload gains beside the argument `key` when an object
// inside that argument's value names a key twice; it holds the key. Record
// arguments are refused for it; a NUL-led name keeps it apart from what pages
// name their arguments.
std::string repeated_key_marker(std::string_view key);

// Parses a call's JSON argument text. Text that is not JSON at all is an
// error; JSON nested beyond the limit becomes an unreadable payload.
std::expected<Payload, std::string> parse_call_payload(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, counted without
// recursion; strings are skipped.
std::size_t json_nesting_depth(std::string_view text);

} // namespace orvan::commands
