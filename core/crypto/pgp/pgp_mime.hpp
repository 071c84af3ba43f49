#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvan::crypto {

// The header lines of the inner message that are shown outside (From, To,
// Cc, Subject, Date, Message-ID), without their line ends; a folded header
// keeps its continuation lines.
std::vector<std::string_view> kept_header_lines(std::string_view header_block);

// Wraps an armored message into a multipart/encrypted message.
std::string build_pgp_mime(std::string_view inner_message, std::string_view armored);

} // namespace orvan::crypto
