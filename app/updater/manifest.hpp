#pragma once

// The update manifest: the JSON document that names the newest version, its
// package and the signature over both, read into normalised fields; and the
// version texts it is compared by.

#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::updater {

// Deeper documents are refused before they are built: the manifest is flat,
// and a value of "notes" is written back as text recursively.
inline constexpr std::size_t kManifestMaxDepth = 64;

struct UpdateManifest {
    std::string version;
    std::string pub_date;
    std::string notes;
    std::string min_version;
    std::string url;
    std::string sha256;
    std::string signature;

    bool operator==(const UpdateManifest&) const = default;
};

// Reads the body of "latest.json". Errors: "latest.json 解析失败: {reader's
// text}" and "latest.json 缺 version 字段".
std::expected<UpdateManifest, std::string> read_manifest(std::string_view body);

// What the signature covers: url, sha256, version and pub_date, as
// normalised, joined by LF.
std::string signed_text(const UpdateManifest& manifest);

// One number per "."-separated piece (its leading ASCII digits; 0 when there
// are none or they overflow), after trimming and dropping leading "v"/"V".
std::vector<std::uint64_t> parse_version(std::string_view text);

// a compared with b, the shorter padded with zeros.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The answer of check_update when a newer version exists.
struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string url;
    bool forced = false;
    std::string min_version;

    // {"version", "notes", "url", "forced", "minVersion"} in that order.
    nlohmann::ordered_json to_json() const;
};

// The offer a manifest makes to a program of the running version: nothing
// when its version is not newer.
std::optional<UpdateInfo> update_offer(const UpdateManifest& manifest,
                                       std::string_view running_version);

// True when the running version is below the manifest's min_version.
bool update_forced(const UpdateManifest& manifest, std::string_view running_version);

} // namespace orvan::updater
