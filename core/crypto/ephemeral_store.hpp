#pragma once

#include "crypto/credential_store.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace orvan::crypto {

// In-memory secrets for the in-memory core; they end with the store and are
// wiped when it is destroyed.
class EphemeralStore final : public CredentialStore {
public:
    EphemeralStore() = default;
    ~EphemeralStore() override;

    asio::awaitable<CryptoResult<SecretBytes>> get(std::string cred_ref) override;
    asio::awaitable<CryptoResult<void>> put(std::string cred_ref, SecretBytes secret) override;
    asio::awaitable<CryptoResult<void>> remove(std::string cred_ref) override;

private:
    std::mutex mutex_;
    std::map<std::string, SecretBytes> entries_;
};

} // namespace orvan::crypto
