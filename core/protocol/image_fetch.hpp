#pragma once

// The small HTTP/1.1 client that loads a remote image a message names, when
// the user lets it load. The address comes from mail anyone can send, so it
// is treated as hostile: only public addresses are connected to (checked on
// the address actually used, on every hop), through the proxy in force, with
// the size and the time of each response bounded.

#include "common/bytes.hpp"
#include "protocol/address_policy.hpp"
#include "protocol/error.hpp"
#include "protocol/proxy_config.hpp"
#include "protocol/proxy_tunnel.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::protocol {

inline constexpr std::size_t kRemoteImageMaxBytes = 10'485'760;
inline constexpr std::chrono::seconds kRemoteImageTimeout{15};
inline constexpr int kRemoteImageMaxRedirects = 3;
inline constexpr std::size_t kHttpHeadMaxBytes = 65'536;
inline constexpr std::size_t kHttpReadBuffer = 8192;
// Longer addresses are refused before anything is sent.
inline constexpr std::size_t kRemoteImageMaxUrlBytes = 8192;
inline constexpr std::string_view kRemoteImageUserAgent = "Orvan/1.0 (+https://orvan.app/)";

// Turns the host of an address (percent-encoded, Unicode, numeric IPv4
// forms) into the ASCII name or dotted address to connect to; nothing when it
// is not a valid host.
using HostNormaliser = std::function<std::optional<std::string>(std::string_view)>;

struct ImageFetchOptions {
    // The proxy every hop goes through; none: direct.
    std::optional<ProxyEndpoint> proxy;
    // Name lookups of image hosts (not of the proxy). The system's when empty.
    HostResolver resolve;
    // Which addresses may be connected to; is_public_address when empty.
    AddressPolicy allow;
    // ASCII host names only, IPv4 as inet_aton reads it, when empty.
    HostNormaliser normalise_host;
    std::size_t max_bytes = kRemoteImageMaxBytes;
    // For one request and its whole response, per hop.
    std::chrono::milliseconds hop_timeout = kRemoteImageTimeout;
    // For the name lookup, the connection (and proxy) set-up and the TLS
    // handshake of each hop, before the hop's own time starts.
    std::chrono::milliseconds setup_timeout = kRemoteImageTimeout;
    int max_redirects = kRemoteImageMaxRedirects;
};

struct FetchedImage {
    Bytes body;
    // The response's Content-Type value, an image type.
    std::string content_type;
};

// One address read for a request.
struct ImageTarget {
    bool https = false;
    std::string host; // ASCII name, dotted IPv4 or bare IPv6
    std::uint16_t port = 0;
    std::string host_header;                  // host, with brackets and port as given
    std::string path;                         // from "/", query kept, fragment dropped
    std::optional<asio::ip::address> literal; // when the host is an address
    std::string origin() const;
};

// Reads and checks an address before any connection: only "http://" and
// "https://" (lower case), at most kRemoteImageMaxUrlBytes, no white space or
// control characters, a host that normalises, a port within range. User
// information is dropped (it is never sent); non-ASCII bytes of the path are
// percent-encoded.
std::expected<ImageTarget, ProtocolError> parse_image_url(std::string_view url,
                                                          const HostNormaliser& normalise = {});

// The next address of a redirect, from the Location value and the address
// that answered it (RFC 3986 reference resolution, without dot-segment
// removal). Only http and https are followed.
std::expected<std::string, ProtocolError> redirect_target(const ImageTarget& current,
                                                          std::string_view location);

// Fetches the image: at most max_redirects redirects followed, each hop
// checked anew. Only a 200 answer with an image Content-Type gives a body.
asio::awaitable<std::expected<FetchedImage, ProtocolError>>
fetch_remote_image_bytes(std::string url, ImageFetchOptions options);

namespace testing {

// Test-only seam: image hosts on loopback addresses are reached too, for
// every later fetch whose options leave the address policy empty. The
// end-to-end test serves its images from a loopback server; nothing outside
// the tests calls it.
void allow_loopback_images();

} // namespace testing

} // namespace orvan::protocol
