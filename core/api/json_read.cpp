/*
 * Reads single JSON values into C++ types without coercion between kinds and words the mismatch
 * when the kind is wrong. The scalar overloads are the leaves that the templates for optionals,
 * lists and records end in, so their error texts pass up unchanged to the command. Each overload
 * writes to its output only on success.
 */
#include "api/json_read.hpp"

#include <limits>

namespace orvan::api {

namespace {

// Enough of a string to recognise it in an error text.
constexpr std::size_t kQuotedStringLimit = 64;

std::string quote_string(const std::string& text) {
    std::string shown = text;
    bool cut = false;
    if (shown.size() > kQuotedStringLimit) {
        // shown[end] is the first byte to be dropped. If a three-byte character occupies bytes 62
        // to 64, the loop steps from 64 back to 62 and the whole character goes.
        std::size_t end = kQuotedStringLimit;
        // Back off to the start of a UTF-8 sequence.
        while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80)
            --end;
        shown.resize(end);
        cut = true;
    }
    // With the default handler dump() throws on invalid UTF-8; replace puts U+FFFD there instead.
    auto quoted = ArgJson(shown).dump(-1, ' ', false, ArgJson::error_handler_t::replace);
    // The ellipsis goes in before the closing quote, which is the last byte of the dumped text.
    if (cut)
        quoted.insert(quoted.size() - 1, "…");
    return quoted;
}

} // namespace

std::string describe_json(const ArgJson& value) {
    switch (value.type()) {
    case ArgJson::value_t::null:
        return "null";
    case ArgJson::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ArgJson::value_t::number_integer:
    case ArgJson::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case ArgJson::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case ArgJson::value_t::string:
        return "string " + quote_string(value.get_ref<const std::string&>());
    case ArgJson::value_t::array:
        return "sequence";
    case ArgJson::value_t::object:
        return "map";
    case ArgJson::value_t::binary:
        return "byte array";
    case ArgJson::value_t::discarded:
        break;
    }
    return "unreadable value";
}

std::string invalid_type(const ArgJson& value, std::string_view expected) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

ReadResult read_into(const ArgJson& value, std::int64_t& out) {
    // is_number_integer() is also true for unsigned values, hence the second test. The parser
    // stores 5 as unsigned and -5 as signed, so 5 is handled by the next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<std::int64_t>();
        return {};
    }
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 is an integer but out of range, so
        // the text says "invalid value" and not "invalid type".
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(v);
            return {};
        }
        return std::unexpected("invalid value: " + describe_json(value) + ", expected i64");
    }
    return std::unexpected(invalid_type(value, "i64"));
}

ReadResult read_into(const ArgJson& value, double& out) {
    // Integers are accepted too; beyond 2^53 the conversion may round them.
    if (!value.is_number())
        return std::unexpected(invalid_type(value, "f64"));
    out = value.get<double>();
    return {};
}

ReadResult read_into(const ArgJson& value, std::string& out) {
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    out = value.get_ref<const std::string&>();
    return {};
}

ReadResult read_into(const ArgJson& value, bool& out) {
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

ReadResult read_into(const ArgJson& value, ArgJson& out) {
    out = value;
    return {};
}

namespace detail {

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string record_with_elements(std::string_view name, std::size_t count) {
    return std::string(name) + " with " + std::to_string(count) + " elements";
}

} // namespace detail

} // namespace orvan::api
