/*
 * Keeps secrets in a mutex-guarded map for as long as the store lives. None of the coroutines
 * awaits, so the lock is never held across a suspension; a co_await added under it could resume on
 * another thread.
 */
#include "crypto/ephemeral_store.hpp"

namespace orvan::crypto {

EphemeralStore::~EphemeralStore() {
    std::lock_guard lock(mutex_);
    // SecretBytes wipes itself as each value goes.
    entries_.clear();
}

asio::awaitable<CryptoResult<SecretBytes>> EphemeralStore::get(std::string cred_ref) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(cred_ref);
    if (it == entries_.end())
        co_return std::unexpected(CryptoError::not_found(std::move(cred_ref)));
    co_return it->second.clone();
}

asio::awaitable<CryptoResult<void>> EphemeralStore::put(std::string cred_ref, SecretBytes secret) {
    std::lock_guard lock(mutex_);
    // A put under an existing cred_ref replaces the old secret instead of failing.
    entries_.insert_or_assign(std::move(cred_ref), std::move(secret));
    co_return CryptoResult<void>{};
}

asio::awaitable<CryptoResult<void>> EphemeralStore::remove(std::string cred_ref) {
    std::lock_guard lock(mutex_);
    if (entries_.erase(cred_ref) == 0)
        co_return std::unexpected(CryptoError::not_found(std::move(cred_ref)));
    co_return CryptoResult<void>{};
}

} // namespace orvan::crypto
