/*
 * Runs sodium_init from a function-local static, so concurrent first callers wait for one
 * initialisation and later calls skip it.
 */
#include "crypto/sodium_init.hpp"

#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace orvan::crypto {

void ensure_sodium() {
    static const bool ready = [] {
        // A result of 1 means libsodium was already initialised, which is fine.
        if (sodium_init() < 0) {
            std::fputs("Orvan: libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

} // namespace orvan::crypto
