/*
 * Passes the span to the platform generator and carries its error text into a CryptoError.
 */
#include "crypto/random.hpp"

#include "platform/random/random.hpp"

namespace orvan::crypto {

CryptoResult<void> fill_random(std::span<std::uint8_t> out) {
    if (auto r = platform::random_bytes(out); !r)
        return std::unexpected(CryptoError::io(r.error().text()));
    return {};
}

} // namespace orvan::crypto
