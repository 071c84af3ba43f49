/*
 * Turns the payload of one call into typed Args. read_arguments walks the specs in order,
 * read_argument finds the key and settles what absent, null and repeated mean, and read_value
 * picks the C++ type to read. Command bodies later fetch the values by key, through Args::find.
 * Errors leave here as complete texts built by invalid_args.
 */
#include "commands/args.hpp"

namespace orvan::commands {

namespace {

template <class T> std::expected<ArgValue, std::string> read_typed(const api::ArgJson& value) {
    auto read = api::read_as<T>(value);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return ArgValue(std::move(*read));
}

// A new ArgType needs a case here and its C++ type in ArgValue, because Args::get<T> selects the
// value by that type. The return after the switch answers a type that has no case.
std::expected<ArgValue, std::string> read_value(ArgType type, const api::ArgJson& value) {
    switch (type) {
    case ArgType::Integer:
        return read_typed<std::int64_t>(value);
    case ArgType::Float:
        return read_typed<double>(value);
    case ArgType::Text:
        return read_typed<std::string>(value);
    case ArgType::Boolean:
        return read_typed<bool>(value);
    case ArgType::Json:
        return read_typed<api::ArgJson>(value);
    case ArgType::IntegerList:
        return read_typed<std::vector<std::int64_t>>(value);
    case ArgType::Compose:
        return read_typed<api::ComposeDto>(value);
    case ArgType::AttachmentList:
        return read_typed<std::vector<api::AttachmentIn>>(value);
    case ArgType::RuleInput:
        return read_typed<api::RuleInputDto>(value);
    case ArgType::AccountConfig:
        return read_typed<api::AccountConfigDto>(value);
    case ArgType::ConnTest:
        return read_typed<api::ConnTestInput>(value);
    case ArgType::EmlFileList:
        return read_typed<std::vector<api::ImportEmlFileDto>>(value);
    }
    return std::unexpected(std::string("unknown argument type"));
}

} // namespace

const ArgValue& Args::find(std::string_view key) const {
    for (const auto& [name, value] : values_)
        if (name == key)
            return value;
    assert(false && "argument read that its command does not declare");
    static const ArgValue absent;
    return absent;
}

std::string invalid_args(std::string_view name, std::string_view key, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(name).append("`: ").append(detail);
    return text;
}

std::expected<ArgValue, std::string> read_argument(std::string_view name, const ArgSpec& spec,
                                                   const Payload& payload) {
    // Refuses even an optional argument. A command that declares no arguments never gets here, so
    // its payload is not looked at.
    if (std::holds_alternative<BytesPayload>(payload)) {
        std::string detail = "command ";
        detail.append(name)
            .append(" expected a value for key ")
            .append(spec.key)
            .append(" but the IPC call used a bytes payload");
        return std::unexpected(invalid_args(name, spec.key, detail));
    }
    if (const auto* unreadable = std::get_if<UnreadablePayload>(&payload))
        return std::unexpected(invalid_args(name, spec.key, unreadable->detail));

    // std::get would throw for a bytes or unreadable payload; both have returned above.
    const auto& json = std::get<api::ArgJson>(payload);
    // A call whose arguments are not an object has none of its keys.
    const api::ArgJson* value = nullptr;
    if (json.is_object()) {
        auto it = json.find(spec.key);
        if (it != json.end())
            value = &*it;
    }
    // Null counts as absent except for ArgType::Json, where it is a value. A null for an optional
    // integer gives std::monostate; a null for a required one is not reported as missing but goes
    // on to read_value.
    const bool absent = !value || (value->is_null() && spec.type != ArgType::Json);
    if (absent && spec.optional)
        return ArgValue(std::monostate{});
    if (!value) {
        std::string detail = "command ";
        detail.append(name).append(" missing required key ").append(spec.key);
        return std::unexpected(invalid_args(name, spec.key, detail));
    }
    // The marker is a separate entry of the same object that names a repeated key. Coming after
    // the absent test, it does not affect an optional key whose value is null. is_string guards
    // the get below, which throws on other types.
    if (spec.type != ArgType::Json) {
        auto repeated = json.find(repeated_key_marker(spec.key));
        if (repeated != json.end() && repeated->is_string())
            return std::unexpected(invalid_args(
                name, spec.key, "duplicate field `" + repeated->get<std::string>() + "`"));
    }
    auto read = read_value(spec.type, *value);
    if (!read)
        return std::unexpected(invalid_args(name, spec.key, read.error()));
    return read;
}

std::expected<Args, std::string>
read_arguments(std::string_view name, std::span<const ArgSpec> specs, const Payload& payload) {
    Args args;
    for (const auto& spec : specs) {
        auto value = read_argument(name, spec, payload);
        if (!value)
            return std::unexpected(std::move(value.error()));
        // Args keeps the key as a view, so the text behind spec.key must outlive the returned
        // Args.
        args.add(spec.key, std::move(*value));
    }
    return args;
}

} // namespace orvan::commands
