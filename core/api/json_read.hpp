#pragma once

// Typed reads of JSON values sent by the pages, with the one-line texts that
// describe a mismatch ("invalid type: floating point `1.0`, expected i64"),
// and the decoding of records from an object (by key) or an array (by
// position). Nothing here throws.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::api {

// Arguments as the pages send them. Object keys are kept sorted, which is the
// byte order of their names; a repeated key keeps its last value.
using ArgJson = nlohmann::json;

using ReadResult = std::expected<void, std::string>;

// "integer `1`", "floating point `1.0`", "string \"x\"", "boolean `true`",
// "null", "sequence" or "map". Long strings are cut in the text.
std::string describe_json(const ArgJson& value);
// "invalid type: {found}, expected {expected}".
std::string invalid_type(const ArgJson& value, std::string_view expected);

// A JSON integer in the signed 64-bit range: no fraction, no exponent.
ReadResult read_into(const ArgJson& value, std::int64_t& out);
// Any JSON number.
ReadResult read_into(const ArgJson& value, double& out);
ReadResult read_into(const ArgJson& value, std::string& out);
// true or false only.
ReadResult read_into(const ArgJson& value, bool& out);
// Any value, taken unchanged.
ReadResult read_into(const ArgJson& value, ArgJson& out);

// null reads as absent.
template <class T> ReadResult read_into(const ArgJson& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto read = read_into(value, inner); !read)
        return read;
    out = std::move(inner);
    return {};
}

template <class T> ReadResult read_into(const ArgJson& value, std::vector<T>& out) {
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        T item{};
        if (auto read = read_into(element, item); !read)
            return read;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

template <class T> std::expected<T, std::string> read_as(const ArgJson& value) {
    T out{};
    if (auto read = read_into(value, out); !read)
        return std::unexpected(std::move(read.error()));
    return out;
}

// One field of a record: its key, whether it must be there, and how its
// value is read into the record.
template <class R> struct RecordField {
    std::string_view key;
    bool required;
    ReadResult (*read)(const ArgJson& value, R& record);
};

// A record read from the pages. `name` is "struct X"; an array form needs at
// least `min_elements` (for most records all of them) and at most all.
template <class R, std::size_t N> struct RecordShape {
    std::string_view name;
    std::array<RecordField<R>, N> fields;
    std::size_t min_elements = N;
};

namespace detail {
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string record_with_elements(std::string_view name, std::size_t count);
} // namespace detail

// Object form: known keys are read in the byte order of their names (unknown
// keys are skipped unseen), then the first required field not seen, in the
// record's order, fails as missing. Array form: one element per field in
// order, every position present (null where a field may be none).
template <class R, std::size_t N>
ReadResult read_record(const ArgJson& value, const RecordShape<R, N>& shape, R& out) {
    R record{};
    if (value.is_object()) {
        std::array<const RecordField<R>*, N> by_name{};
        for (std::size_t i = 0; i < N; ++i)
            by_name[i] = &shape.fields[i];
        std::sort(by_name.begin(), by_name.end(),
                  [](const auto* a, const auto* b) { return a->key < b->key; });
        std::array<bool, N> seen{};
        for (const auto* field : by_name) {
            auto it = value.find(field->key);
            if (it == value.end())
                continue;
            if (auto read = field->read(*it, record); !read)
                return read;
            seen[static_cast<std::size_t>(field - shape.fields.data())] = true;
        }
        for (std::size_t i = 0; i < N; ++i)
            if (shape.fields[i].required && !seen[i])
                return std::unexpected(detail::missing_field(shape.fields[i].key));
    } else if (value.is_array()) {
        if (value.size() < shape.min_elements || value.empty())
            return std::unexpected(
                detail::invalid_length(value.size(), detail::record_with_elements(shape.name, N)));
        std::size_t i = 0;
        for (; i < N && i < value.size(); ++i)
            if (auto read = shape.fields[i].read(value[i], record); !read)
                return read;
        if (value.size() > N)
            return std::unexpected(detail::invalid_length(value.size(), "fewer elements in array"));
    } else {
        return std::unexpected(invalid_type(value, shape.name));
    }
    out = std::move(record);
    return {};
}

} // namespace orvan::api
