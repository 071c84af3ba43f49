#pragma once

// Fetching the update manifest: one HTTPS GET of "latest.json", bounded in
// time and size, run as a task on the application core's own runtime.

#include "api/core.hpp"
#include "protocol/error.hpp"
#include "updater/manifest.hpp"
#include "updater/update_settings.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::updater {

// ORVAN_UPDATE_URL, read anew on every call and used as it is (even when
// empty) when it is valid UTF-8; else the built-in address.
std::string manifest_url(const UpdaterSettings& settings);

// The body of the response to a GET of the URL, invalid UTF-8 replaced.
// Only a 200 answer gives a body; a chunked one is decoded. Failures: Io
// (the system's text), Protocol (the updater's own text), Tls, and Timeout
// once the whole exchange has taken longer than the manifest time limit.
asio::awaitable<std::expected<std::string, protocol::ProtocolError>>
fetch_manifest_body(std::string url, UpdateLimits limits);

// The manifest, normalised; the failure is the text the page is shown:
// "应用核心尚未就绪（主密码解锁前不可用）" before the core is open, the
// request's error behind "协议层: ", "存储层: join: …" for a task that did
// not complete, or the manifest's own reading errors.
asio::awaitable<std::expected<UpdateManifest, std::string>>
fetch_manifest(const api::CoreSlot& core_slot, UpdaterSettings settings);

} // namespace orvan::updater
