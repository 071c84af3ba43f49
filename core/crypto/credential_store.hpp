#pragma once

#include "common/secret.hpp"
#include "crypto/error.hpp"

#include <asio/awaitable.hpp>
#include <string>

namespace orvan::crypto {

// Where account secrets live, keyed by an account's cred_ref ("cred:" + ULID).
// Arguments are taken by value: the coroutine frame must own them, and put
// takes the secret over so that it is wiped when the operation ends, also
// when it fails or is dropped before it runs.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    virtual asio::awaitable<CryptoResult<SecretBytes>> get(std::string cred_ref) = 0;
    virtual asio::awaitable<CryptoResult<void>> put(std::string cred_ref, SecretBytes secret) = 0;
    // The store's "delete" ("delete" itself is a keyword).
    virtual asio::awaitable<CryptoResult<void>> remove(std::string cred_ref) = 0;
};

} // namespace orvan::crypto
