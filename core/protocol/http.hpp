#pragma once

#include "protocol/error.hpp"
#include "protocol/mail_stream.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvan::protocol {

struct HttpUrl {
    std::string origin; // "{scheme}://{authority}", user information dropped
    std::string path;   // from the first "/", query and fragment kept

    bool operator==(const HttpUrl&) const = default;
};

// Only "http://" and "https://" (lower case) are accepted; nothing else about
// the authority is checked here.
std::expected<HttpUrl, ProtocolError> parse_http_url(std::string_view url);

struct HttpHeader {
    std::string name;
    std::string value;
};

// The first header named Content-Length in any ASCII case; its value is left
// for the caller to parse.
const HttpHeader* find_content_length(const std::vector<HttpHeader>& headers);

// Reads what the stream has (at most out.size() bytes): at least 1 while data
// flows, 0 once the peer has closed its side. No time limit of its own.
asio::awaitable<std::expected<std::size_t, std::error_code>>
http_read_chunk(MailStream& stream, std::span<std::uint8_t> out);

} // namespace orvan::protocol
