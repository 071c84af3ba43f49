/*
 * Wipes and compares secrets with libsodium; contents of equal length compare in time independent
 * of where they differ.
 */
#include "common/secret.hpp"

#include <sodium.h>

namespace orvan {

void secure_zero(void* data, std::size_t size) { sodium_memzero(data, size); }

bool SecretBytes::operator==(const SecretBytes& other) const {
    return size() == other.size() && (empty() || sodium_memcmp(data(), other.data(), size()) == 0);
}

} // namespace orvan
