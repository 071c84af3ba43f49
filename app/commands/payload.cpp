#include "commands/payload.hpp"

#include <algorithm>

namespace orvan::commands {

std::size_t json_nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            deepest = std::max(deepest, ++depth);
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::expected<Payload, std::string> parse_call_payload(std::string_view text) {
    if (json_nesting_depth(text) > kMaxArgumentDepth)
        return Payload(UnreadablePayload{"JSON nested deeper than " +
                                         std::to_string(kMaxArgumentDepth) + " levels"});
    // The parser's own message says where the text goes wrong.
    try {
        return Payload(api::ArgJson::parse(text));
    } catch (const api::ArgJson::exception& e) {
        return std::unexpected(std::string("the arguments are not valid JSON: ") + e.what());
    }
}

} // namespace orvan::commands
