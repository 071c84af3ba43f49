#pragma once

// The one proxy setting: its file "proxy.json" in the data directory, the
// custom proxy's password in the credential store under "cred:proxy", the
// live copy in the core, and the proxy every connection goes through.

#include "api/api_error.hpp"
#include "protocol/proxy_config.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::crypto {
class CredentialStore;
}

namespace orvan::api {

class AppCore;

inline constexpr const char* kProxyFileName = "proxy.json";
inline constexpr const char* kProxyCredRef = "cred:proxy";

// Answered by every connection while "proxy.json" cannot be read: going
// direct would bypass the proxy the user chose and show their address.
inline constexpr const char* kProxyFileDamagedText =
    "代理设置 proxy.json 无法读取或已损坏，为免绕过代理直连已停止联网；请在代理设置中重新保存";

// The setting as loaded, and why it could not be used when the file exists
// but is damaged or unreadable.
struct LoadedProxy {
    protocol::ProxyConfig config;
    std::optional<std::string> fault;
};

// Reads "proxy.json" by its strict rules: one JSON value, no repeated key,
// "mode" one of the three texts, a custom proxy with "kind", "host" and an
// integer "port" 0..65535. Absent when the text breaks any of them.
std::optional<protocol::ProxyConfig> parse_proxy_file(std::string_view text);
// The file's layout: pretty-printed, two spaces, "password" always null.
std::string serialise_proxy_file(const protocol::ProxyConfig& config);

// A missing file is the default setting; a file that exists but cannot be
// read or used is the default setting with a fault. A password still found
// in the file is moved into the store (when it outlives the process) and
// the file rewritten without it; otherwise the password of a custom proxy
// with a user name comes from "cred:proxy".
asio::awaitable<LoadedProxy> load_proxy_config(std::filesystem::path data_dir,
                                               std::shared_ptr<crypto::CredentialStore> store,
                                               bool store_outlives_process);

// Writes "proxy.json" atomically, readable by the owner only; the error is
// the file error's text.
std::expected<void, std::string> save_proxy_config(const std::filesystem::path& data_dir,
                                                   const protocol::ProxyConfig& config);

protocol::ProxyConfig proxy_snapshot(const AppCore& core);

// The proxy the next connection goes through: none (direct), an endpoint,
// or the refusal text of an unusable setting.
std::expected<std::optional<protocol::ProxyEndpoint>, std::string>
effective_proxy(const AppCore& core);
// The same for a connection to `host`: with the system proxy, a host the
// system's bypass list names, and loopback, are reached directly.
std::expected<std::optional<protocol::ProxyEndpoint>, std::string>
effective_proxy_for_host(const AppCore& core, std::string_view host);

// The commands' answers: compact JSON texts the page parses. Both end with
// "fault": why "proxy.json" stops every connection, or null.
std::string proxy_config_get(const AppCore& core);
std::string proxy_status(const AppCore& core);

struct ProxySetInput {
    std::string mode;
    std::string kind;
    std::string host;
    std::int64_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

inline constexpr const char* kProxyPortRangeText = "端口越界（0~65535）";

// Everything after the port check and the readiness check.
asio::awaitable<ApiResult<std::string>> proxy_config_set(std::shared_ptr<AppCore> core,
                                                         ProxySetInput input);

} // namespace orvan::api
