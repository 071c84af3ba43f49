/*
 * Splits http and https URLs into origin and path, finds a Content-Length header, and reads raw
 * bytes from a stream with its end reported as a count of zero.
 */
#include "protocol/http.hpp"

#include "common/text.hpp"

#include <asio/error.hpp>

namespace orvan::protocol {

std::expected<HttpUrl, ProtocolError> parse_http_url(std::string_view url) {
    std::string_view scheme;
    std::string_view rest;
    if (url.starts_with("https://")) {
        scheme = "https";
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        scheme = "http";
        rest = url.substr(7);
    } else {
        return std::unexpected(ProtocolError::protocol("仅支持 http/https"));
    }
    auto slash = rest.find('/');
    // Without a slash the position is npos, so substr takes the whole rest as the authority.
    std::string_view authority = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // The last "@" counts, so a password that holds one is dropped whole: "u:p@q@host" leaves
    // "host".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string origin(scheme);
    origin += "://";
    origin += authority;
    return HttpUrl{std::move(origin), std::move(path)};
}

const HttpHeader* find_content_length(const std::vector<HttpHeader>& headers) {
    for (const auto& h : headers)
        if (ascii_lower(h.name) == "content-length")
            return &h;
    return nullptr;
}

asio::awaitable<std::expected<std::size_t, std::error_code>>
http_read_chunk(MailStream& stream, std::span<std::uint8_t> out) {
    auto n = co_await stream.read_some(out);
    // Only the end of the stream becomes 0; other errors pass through unchanged.
    if (!n && n.error() == asio::error::eof)
        co_return 0;
    co_return n;
}

} // namespace orvan::protocol
