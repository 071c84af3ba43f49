#pragma once

#include "store/sync_ops.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// The JSON payload of a queued server operation, as the store keeps it. The
// row may come from an older version of the program or a damaged store, so
// a member that is missing or of another type reads as absent, and text that
// is no JSON as null.
namespace orvan::sync {

nlohmann::json parse_payload(const std::string& text);

std::optional<std::string> string_member(const nlohmann::json& payload, const char* key);

// A string member that is there and not empty.
std::optional<std::string> nonempty_string(const nlohmann::json& payload, const char* key);

// A JSON integer that fits a signed 64-bit value; anything else is absent.
std::optional<std::int64_t> int_member(const nlohmann::json& payload, const char* key);

// The payload's "op" member.
std::optional<std::string> op_name(const store::SyncOp& op);

// A move or a copy of a message, queued as a flag operation of its own name.
bool is_transfer(const std::optional<std::string>& name);

} // namespace orvan::sync
