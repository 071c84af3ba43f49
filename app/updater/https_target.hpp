#pragma once

// How the updater reads its two kinds of address: the manifest URL and the
// package URL. Both must begin with "https://" exactly; user information is
// dropped and never sent; the request path is everything from the first "/"
// after the authority, query included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::updater {

struct HttpsTarget {
    std::string host;
    std::uint16_t port = 443;
    std::string path;

    bool operator==(const HttpsTarget&) const = default;
};

// The manifest address: after the last ":" of the host part, digits (or
// nothing) are the port, 443 when absent or above 65535; with any other
// character after it the whole part is the host. Nothing when the address
// does not begin with "https://".
std::optional<HttpsTarget> manifest_target(std::string_view url);

// The package address: a port only when one or more digits follow the last
// ":" (above 65535: 443); a trailing ":" stays part of the host. Nothing
// when the address does not begin with "https://". The host may be empty.
std::optional<HttpsTarget> package_target(std::string_view url);

// The host the allow-list is checked against: the authority after the last
// "@", cut before its first ":". Nothing when the address does not begin
// with "https://".
std::optional<std::string> package_host(std::string_view url);

// False for a path holding a control character, a space or DEL, any of which
// would end or split the request line.
bool valid_request_path(std::string_view path);

// The GET request the updater sends: "Host" carries the host alone, never a
// port; the connection is closed after the response.
std::string request_head(std::string_view path, std::string_view host, std::string_view accept);

} // namespace orvan::updater
