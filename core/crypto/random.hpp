#pragma once

#include "crypto/error.hpp"

#include <cstdint>
#include <span>

namespace orvan::crypto {

// Fills `out` from the operating system's generator. When it fails the caller
// gets an Io error and must abandon the operation: no key, salt or nonce is
// ever made from anything else.
CryptoResult<void> fill_random(std::span<std::uint8_t> out);

} // namespace orvan::crypto
