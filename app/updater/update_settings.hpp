#pragma once

// What the updater trusts and how long it waits: the manifest address, the
// hosts a package may come from, the minisign keys, and the time and size
// limits of its requests. The values are fixed when the program is built;
// only the tests replace them, through the seam at the end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::updater {

using namespace std::chrono_literals;

struct KeySlot {
    std::string name;
    // The base64 line of a minisign public key; an empty slot is skipped.
    std::string key;
};

struct UpdateLimits {
    // The manifest request: the whole exchange, and the response.
    std::chrono::milliseconds manifest_timeout = 30s;
    std::size_t manifest_max_bytes = 1'048'576;

    // The package download, per attempt.
    std::chrono::milliseconds connect_timeout = 30s;
    std::chrono::milliseconds handshake_timeout = 30s;
    // The status line and the header lines together.
    std::chrono::milliseconds head_timeout = 30s;
    // Each read of the body, of a chunk-size line, of the line end after a
    // chunk and of a trailer line.
    std::chrono::milliseconds read_idle_timeout = 60s;
    // Before retries 1, 2 and 3.
    std::vector<std::chrono::milliseconds> retry_pauses{1s, 2s, 4s};
    std::uint64_t size_cap = 134'217'728;
    std::uint64_t min_size = 1'048'576;
    // Status, header, chunk-size and trailer lines, line end included.
    std::size_t max_line_bytes = 8192;
    std::size_t max_header_lines = 100;

    // The new program's "--version" run before it replaces the old one. It
    // guards against a program that never ends, and a good one ends in
    // milliseconds once started; but starting it loads the whole desktop
    // stack from disk, which a slow or busy machine may take many seconds
    // over, and a limit reached there would turn a good update away.
    std::chrono::milliseconds self_check_timeout = 60s;
};

struct UpdaterSettings {
    // Used when ORVAN_UPDATE_URL is not set.
    std::string manifest_url;
    std::vector<std::string> package_hosts;
    std::vector<KeySlot> key_slots;
    // "请到 {host}/download.html 手动下载".
    std::string manual_download_hint;
    UpdateLimits limits;
    // The program file to replace; the running one's when not set.
    std::optional<std::filesystem::path> executable;
};

// The settings of this build.
UpdaterSettings built_in_settings();

// The settings in force: the built-in ones unless a test replaced them.
UpdaterSettings current_settings();

// The version of the running program ("0.6.0").
std::string_view program_version();

namespace testing {

// Test-only seam: the settings every later update step uses (test keys,
// loopback hosts, short limits, a copy of a program to replace). Nothing
// outside the tests calls it; nothing in the environment reaches it.
void replace_settings(UpdaterSettings settings);
void restore_built_in_settings();

} // namespace testing

} // namespace orvan::updater
