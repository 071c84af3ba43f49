/*
 * Turns a call's argument text into a Payload. The nesting is measured first by a flat scan, so
 * text that is too deep never reaches the parser. During parsing a callback notes keys repeated
 * inside an argument's value, and the finished object gains one marker member for each argument
 * concerned.
 */
#include "commands/payload.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace orvan::commands {

std::size_t json_nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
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
            // Incremented before the comparison, so "[{}]" gives 2 and a text without brackets 0.
            deepest = std::max(deepest, ++depth);
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned counter round: "]][" still gives
            // 1.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

std::string repeated_key_marker(std::string_view key) {
    // The length is given because the literal starts with a NUL: read as a C string it would be
    // empty. One NUL, eight letters and the colon make 10.
    std::string marker("\0repeated:", 10);
    marker.append(key);
    return marker;
}

std::expected<Payload, std::string> parse_call_payload(std::string_view text) {
    if (json_nesting_depth(text) > kMaxArgumentDepth)
        return Payload(UnreadablePayload{"JSON nested deeper than " +
                                         std::to_string(kMaxArgumentDepth) + " levels"});
    // A repeated key inside an argument's value is noted while parsing: the
    // document keeps only the last of the two values, and a record read from
    // it would silently lose the other (a rule's conditions, say).
    std::vector<std::set<std::string>> objects;
    // The argument being parsed, so that a repeat at any depth below is booked under its name.
    // {"rule":{"a":1,"a":2}} records "a" for "rule".
    std::optional<std::string> member;
    std::map<std::string, std::string> repeats;
    auto note_keys = [&](int depth, api::ArgJson::parse_event_t event, api::ArgJson& parsed) {
        using E = api::ArgJson::parse_event_t;
        if (event == E::object_start) {
            // One set per open object, so the same key in two sibling objects is no repeat.
            objects.emplace_back();
        } else if (event == E::object_end) {
            if (!objects.empty())
                objects.pop_back();
        } else if (event == E::key && parsed.is_string() && !objects.empty()) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (depth <= 1)
                member = name;
            else if (!objects.back().insert(name).second && member && !repeats.contains(*member))
                repeats.emplace(*member, name);
        }
        // Returning false would make the parser discard the value.
        return true;
    };
    // The parser's own message says where the text goes wrong.
    try {
        auto json = api::ArgJson::parse(text, note_keys);
        // Members can be added by name only to an object; on an array this would throw.
        if (json.is_object())
            for (const auto& [key, repeated] : repeats)
                json[repeated_key_marker(key)] = repeated;
        return Payload(std::move(json));
    } catch (const api::ArgJson::exception& e) {
        return std::unexpected(std::string("the arguments are not valid JSON: ") + e.what());
    }
}

} // namespace orvan::commands
