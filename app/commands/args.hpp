#pragma once

// Reading a command's arguments: each by its camelCase key, in the order the
// command declares them, typed, with the first failure ending the call.

#include "api/inputs.hpp"
#include "commands/payload.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvan::commands {

enum class ArgType : std::uint8_t {
    Integer, // signed 64-bit
    Float,   // 64-bit
    Text,
    Boolean,
    Json, // any value, null included
    IntegerList,
    Compose, // api::ComposeDto
    AttachmentList,
    RuleInput,
    AccountConfig,
    ConnTest,
    EmlFileList,
};

struct ArgSpec {
    std::string_view key;
    ArgType type = ArgType::Integer;
    // A missing key or null reads as absent.
    bool optional = false;
};

// Absent optionals hold std::monostate.
using ArgValue =
    std::variant<std::monostate, std::int64_t, double, std::string, bool, api::ArgJson,
                 std::vector<std::int64_t>, api::ComposeDto, std::vector<api::AttachmentIn>,
                 api::RuleInputDto, api::AccountConfigDto, api::ConnTestInput,
                 std::vector<api::ImportEmlFileDto>>;

// The arguments of one call, read and typed. Bodies take them by key; a key
// or type the command does not declare is a programming error.
class Args {
public:
    template <class T> const T& get(std::string_view key) const {
        const auto* value = std::get_if<T>(&find(key));
        assert(value && "argument read with a type its command does not declare");
        return *value;
    }
    template <class T> std::optional<T> get_optional(std::string_view key) const {
        const auto& value = find(key);
        if (std::holds_alternative<std::monostate>(value))
            return std::nullopt;
        return get<T>(key);
    }

    std::int64_t integer(std::string_view key) const { return get<std::int64_t>(key); }
    std::optional<std::int64_t> opt_integer(std::string_view key) const {
        return get_optional<std::int64_t>(key);
    }
    const std::string& text(std::string_view key) const { return get<std::string>(key); }
    std::optional<std::string> opt_text(std::string_view key) const {
        return get_optional<std::string>(key);
    }
    bool boolean(std::string_view key) const { return get<bool>(key); }

    void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }
    std::size_t size() const { return values_.size(); }

private:
    const ArgValue& find(std::string_view key) const;
    std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// "invalid args `{key}` for command `{name}`: {detail}".
std::string invalid_args(std::string_view name, std::string_view key, std::string_view detail);

// Reads one argument from the call's payload. The name is only for texts.
std::expected<ArgValue, std::string> read_argument(std::string_view name, const ArgSpec& spec,
                                                   const Payload& payload);

// Reads the arguments in declaration order; the first failure is the text
// the call is answered with.
std::expected<Args, std::string>
read_arguments(std::string_view name, std::span<const ArgSpec> specs, const Payload& payload);

} // namespace orvan::commands
