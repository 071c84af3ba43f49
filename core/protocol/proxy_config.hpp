#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace orvan::protocol {

enum class ProxyMode : std::uint8_t { None, System, Custom };
enum class ProxyKind : std::uint8_t { Socks5, Http };

std::string_view proxy_mode_text(ProxyMode mode);
std::string_view proxy_kind_text(ProxyKind kind);
std::optional<ProxyMode> parse_proxy_mode(std::string_view text);
std::optional<ProxyKind> parse_proxy_kind(std::string_view text);

struct CustomProxy {
    ProxyKind kind = ProxyKind::Http;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const CustomProxy&) const = default;
};

struct ProxyConfig {
    ProxyMode mode = ProxyMode::None;
    std::optional<CustomProxy> custom;

    bool operator==(const ProxyConfig&) const = default;
};

// {"mode":"custom","custom":{"kind":"socks5","host":...,"port":...,
//  "username":...|null,"password":...|null}}; "custom" is null when absent.
nlohmann::json proxy_config_to_json(const ProxyConfig& config);
std::optional<ProxyConfig> proxy_config_from_json(const nlohmann::json& json);

// The proxy one connection goes through. The host of an IPv6 address has no
// brackets.
struct ProxyEndpoint {
    ProxyKind kind = ProxyKind::Http;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;

    bool operator==(const ProxyEndpoint&) const = default;
};

// From a scheme name ("https", "http", "socks5") to the system's proxy text.
using SystemProxyLookup = std::function<std::optional<std::string>(std::string_view scheme)>;

// The endpoint a connection uses (nullopt: direct), or the error text of an
// unusable custom proxy.
std::expected<std::optional<ProxyEndpoint>, std::string>
resolve_proxy(const ProxyConfig& config, const SystemProxyLookup& lookup);

// The per-user system proxy as proxy text, read from the environment on every
// call. The scheme is not consulted: like the desktop's one proxy setting,
// one answer serves every scheme.
std::optional<std::string> read_system_proxy(std::string_view scheme);

// The same, reading variables through `getenv` (a seam for tests).
std::optional<std::string>
read_system_proxy_from(const std::function<std::optional<std::string>(const char*)>& getenv);

// Turns one proxy environment value into proxy text: scheme, credentials and a
// trailing "/" dropped; a SOCKS URL becomes "socks=host:port" so that its kind
// survives. Nothing when nothing usable is left.
std::optional<std::string> normalise_proxy_env(std::string_view value);

// Whether a connection to `host` goes around the system proxy, as curl
// reads no_proxy: loopback hosts always do; otherwise a list entry "*" takes
// every host, a name takes that host and every host under it (a leading dot
// changes nothing), an address or an address with a prefix length
// ("10.0.0.0/8") takes the addresses it covers. Entries are separated by
// commas or white space; letter case is ignored.
bool bypasses_system_proxy(std::string_view host, std::string_view no_proxy);

// The proxy a connection to `host` uses: as resolve_proxy, except that with
// the system proxy a host the bypass list (`no_proxy`) or loopback takes
// goes direct. A custom proxy is used for every host.
std::expected<std::optional<ProxyEndpoint>, std::string>
resolve_proxy_for_host(const ProxyConfig& config, std::string_view host,
                       const SystemProxyLookup& lookup, const std::optional<std::string>& no_proxy);

// The system's bypass list: no_proxy, else NO_PROXY, read on every call.
std::optional<std::string> read_system_no_proxy();
std::optional<std::string>
read_system_no_proxy_from(const std::function<std::optional<std::string>(const char*)>& getenv);

std::optional<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text,
                                                                     std::uint16_t default_port);

// Basic authentication sends "user:password": the first colon ends the user
// name, so a user name with a colon cannot be sent to an HTTP proxy as it is.
inline constexpr std::string_view kHttpProxyUserColon = "代理(HTTP) 用户名不能含冒号（:）";
inline bool http_proxy_user_ok(std::string_view username) {
    return username.find(':') == std::string_view::npos;
}

// "socks5 127.0.0.1:1080+auth"; the password never appears.
std::string describe_proxy(const ProxyEndpoint& endpoint);

} // namespace orvan::protocol
