#pragma once

// The package download: one HTTPS GET per attempt, no redirects, no proxy,
// no resumption. The body goes to "<target>.part", which takes the target's
// place only once the whole body arrived within the size limits. A failed
// attempt is repeated whole after a pause, three times at most. Every step
// of an attempt, from the connection to the last chunk, is bounded in time,
// and the size cap is kept while reading.

#include "updater/update_settings.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvan::updater {

// Bytes received so far in this attempt, and the announced total when it is
// known (never for a chunked body). Called on the downloading task.
using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadFailure {
    // The last attempt's error text.
    std::string error;
    std::uint64_t retries = 0;
};

// "orvan.new.exe.part" beside "orvan.new.exe".
std::filesystem::path partial_path(const std::filesystem::path& target);

asio::awaitable<std::expected<std::filesystem::path, DownloadFailure>>
download_package(std::string url, std::filesystem::path target, DownloadProgress progress,
                 UpdateLimits limits);

} // namespace orvan::updater
