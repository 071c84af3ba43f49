#include "updater/https_target.hpp"

#include "protocol/http.hpp"

#include <algorithm>

namespace orvan::updater {

namespace {

constexpr std::string_view kScheme = "https://";

struct Split {
    std::string host_part; // the authority after its last "@"
    std::string path;
};

std::optional<Split> split(std::string_view url) {
    if (!url.starts_with(kScheme))
        return std::nullopt;
    auto parsed = protocol::parse_http_url(url);
    if (!parsed)
        return std::nullopt;
    return Split{parsed->origin.substr(kScheme.size()), std::move(parsed->path)};
}

bool all_digits(std::string_view s) {
    // True for empty text as well, which is why target tests for missing digits separately.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 443 when the digits are absent or do not fit 16 bits.
std::uint16_t port_or_default(std::string_view digits) {
    // At most five digits get through, so value stays at or below 99999 and cannot overflow.
    if (digits.empty() || digits.size() > 5)
        return 443;
    unsigned value = 0;
    for (char c : digits)
        value = value * 10 + static_cast<unsigned>(c - '0');
    return value > 65535 ? 443 : static_cast<std::uint16_t>(value);
}

// The port is what follows the host part's last ":" when that is digits
// only; a bare ":" counts as a port (443) only where `bare_colon_is_port`.
std::optional<HttpsTarget> target(std::string_view url, bool bare_colon_is_port) {
    auto parts = split(url);
    if (!parts)
        return std::nullopt;
    // A view into parts, which therefore has to outlive it; the return below moves only the path
    // out and copies the host.
    std::string_view host = parts->host_part;
    std::uint16_t port = 443;
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view digits = host.substr(colon + 1);
        // "h:8443" gives host "h" and port 8443, while "h:80x" stays whole as the host with port
        // 443. "h:" becomes "h" for a manifest and stays "h:" for a package.
        if (all_digits(digits) && (bare_colon_is_port || !digits.empty())) {
            port = port_or_default(digits);
            host = host.substr(0, colon);
        }
    }
    return HttpsTarget{std::string(host), port, std::move(parts->path)};
}

} // namespace

std::optional<HttpsTarget> manifest_target(std::string_view url) {
    return target(url, true);
}

std::optional<HttpsTarget> package_target(std::string_view url) {
    return target(url, false);
}

std::optional<std::string> package_host(std::string_view url) {
    auto parts = split(url);
    if (!parts)
        return std::nullopt;
    return parts->host_part.substr(0, parts->host_part.find(':'));
}

bool valid_request_path(std::string_view path) {
    return std::none_of(path.begin(), path.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and
        // non-ASCII paths would be refused.
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

std::string request_head(std::string_view path, std::string_view host, std::string_view accept) {
    std::string head;
    head.append("GET ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(host).append("\r\n");
    head.append("User-Agent: Orvan-Updater\r\n");
    head.append("Accept: ").append(accept).append("\r\n");
    // The second CRLF is the empty line that ends the head; without it the server would go on
    // waiting for headers.
    head.append("Connection: close\r\n\r\n");
    return head;
}

} // namespace orvan::updater
