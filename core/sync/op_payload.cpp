/*
 * Reads single members from an operation's JSON payload so that damaged input ends as an absent
 * value: text that fails to parse becomes null, null is no object, and the member readers answer
 * nothing for it.
 */
#include "sync/op_payload.hpp"

#include <limits>

namespace orvan::sync {

using nlohmann::json;

json parse_payload(const std::string& text) {
    // The false turns exceptions off, so broken text comes back as a discarded value, which is
    // swapped for null.
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
}

std::optional<std::string> string_member(const json& payload, const char* key) {
    if (!payload.is_object())
        return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> nonempty_string(const json& payload, const char* key) {
    auto value = string_member(payload, key);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> int_member(const json& payload, const char* key) {
    if (!payload.is_object())
        return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end())
        return std::nullopt;
    // Must come before the signed test, which is also true for unsigned numbers:
    // 9223372036854775808, one above the signed maximum, would otherwise turn negative instead of
    // reading as absent.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> op_name(const store::SyncOp& op) {
    return string_member(parse_payload(op.payload_json), "op");
}

bool is_transfer(const std::optional<std::string>& name) {
    return name && (*name == "move_message" || *name == "copy_message");
}

} // namespace orvan::sync
