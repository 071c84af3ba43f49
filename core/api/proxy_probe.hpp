#pragma once

// The network settings' test: through the proxy in force (or directly) to an
// IMAP server, a TLS handshake and its greeting, answered as one JSON text.
// Nothing is logged in to and nothing is stored.

#include "api/api_error.hpp"
#include "protocol/proxy_config.hpp"
#include "store/accounts.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::api {

class AppCore;

struct ProbeTarget {
    std::string host;
    std::uint16_t port = 0;
    bool tls = true;

    bool operator==(const ProbeTarget&) const = default;
};

// The server tried when no enabled account names one: "host" or "host:port"
// (993 when no port is given) in this environment variable, else the public
// server below. Read on every test.
inline constexpr const char* kProxyTestTargetEnv = "ORVAN_PROXY_TEST_TARGET";
inline constexpr const char* kDefaultProxyTestHost = "imap.gmail.com";
inline constexpr std::uint16_t kDefaultProxyTestPort = 993;

ProbeTarget proxy_test_fallback_target();

// The IMAP server of the first enabled account, in id order, whose IMAP host,
// port and security are all stored; none when no account qualifies. The TLS
// flag is set for STARTTLS as well: the probe does an immediate handshake.
store::StoreResult<std::optional<ProbeTarget>> proxy_probe_target(store::Database& db);

struct ProxyProbeResult {
    bool ok = false;
    std::string detail;

    bool operator==(const ProxyProbeResult&) const = default;
};

struct ProxyProbeLimits {
    // Opening the connection, directly or through the tunnel.
    std::chrono::milliseconds connect{std::chrono::seconds(20)};
    // The handshake and the greeting together, each also bounded by `total`.
    std::chrono::milliseconds exchange{std::chrono::seconds(10)};
    // The whole probe, counted from its spawn; past it the probe is cancelled.
    std::chrono::milliseconds total{std::chrono::seconds(25)};
};

// The most of the greeting read, and how much of it a success line shows.
inline constexpr std::size_t kGreetingMaxBytes = 256;
inline constexpr std::size_t kGreetingShownBytes = 60;

// Judges the greeting as read (at most one line, its line feed included).
ProxyProbeResult classify_greeting(std::string_view bytes);

// The longest beginning of at most `max_bytes` bytes that ends on a
// character boundary, followed by "…", when the text is longer.
std::string cut_greeting(std::string_view text, std::size_t max_bytes);

// Connects, shakes hands and reads the greeting; never an error, the
// failures are its detail.
asio::awaitable<ProxyProbeResult> probe_proxy(ProbeTarget target,
                                              std::optional<protocol::ProxyEndpoint> proxy,
                                              ProxyProbeLimits limits = {});

// The answer: a compact JSON object, keys in alphabetical order.
std::string proxy_test_result_text(const ProxyProbeResult& result, std::string_view proxy_text,
                                   const ProbeTarget& target);

// Everything of the command after the readiness check.
asio::awaitable<ApiResult<std::string>> proxy_config_test(std::shared_ptr<AppCore> core,
                                                          ProxyProbeLimits limits = {});

} // namespace orvan::api
