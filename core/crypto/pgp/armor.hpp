#pragma once

#include "crypto/pgp/fault.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvan::crypto::pgp {

// The 24-bit checksum of the armor's "=" line.
std::uint32_t crc24(ByteView data);

// Writes an armored block: no header lines, 64-column base64 lines, the
// checksum line, every line ending in one line feed.
std::string armor(std::string_view block_type, ByteView data);

struct Dearmored {
    std::string type; // "PGP PUBLIC KEY BLOCK", "PGP MESSAGE", ...
    Bytes data;
};

// The block type named by the first "-----BEGIN X-----" line, if any.
std::optional<std::string> armor_type(std::string_view text);

// Reads the first armored block of a text (header lines are skipped; the
// checksum, when present, must match).
Result<Dearmored> dearmor(std::string_view text);

} // namespace orvan::crypto::pgp
