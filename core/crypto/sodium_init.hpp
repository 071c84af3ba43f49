#pragma once

namespace orvan::crypto {

// Initialises libsodium once per process; aborts if it cannot, since no
// cryptography is possible then.
void ensure_sodium();

} // namespace orvan::crypto
