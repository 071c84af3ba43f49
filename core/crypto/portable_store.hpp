#pragma once

#include "crypto/credential_store.hpp"
#include "crypto/kdf.hpp"
#include "crypto/secrets_file.hpp"

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace orvan::crypto {

// The unlocked state of the portable store: the file as last read or written,
// where it lives, and the key-encryption key its entries are sealed under.
struct PortableState {
    SecretsFile secrets;
    std::filesystem::path path;
    SecretBytes kek;
    KdfParams kdf;
};

// Portable master-password mode: secrets sealed under the key-encryption key
// as entries of "secrets.enc". Without a state the store is locked.
class PortableStore final : public CredentialStore,
                            public std::enable_shared_from_this<PortableStore> {
public:
    // File work runs on `blocking_pool`, which must outlive the store.
    static std::shared_ptr<PortableStore> create(std::filesystem::path dir,
                                                 std::optional<PortableState> state,
                                                 asio::thread_pool& blocking_pool);

    const std::filesystem::path& dir() const { return dir_; }
    bool is_unlocked() const;
    // A copy of the key-encryption key, absent while locked.
    std::optional<SecretBytes> kek() const;

    asio::awaitable<CryptoResult<SecretBytes>> get(std::string cred_ref) override;
    asio::awaitable<CryptoResult<void>> put(std::string cred_ref, SecretBytes secret) override;
    asio::awaitable<CryptoResult<void>> remove(std::string cred_ref) override;

private:
    PortableStore(std::filesystem::path dir, std::optional<PortableState> state,
                  asio::thread_pool& pool)
        : dir_(std::move(dir)), pool_(pool), state_(std::move(state)) {}

    std::filesystem::path dir_;
    asio::thread_pool& pool_;
    // Held for the whole of every operation, file rewrite included.
    mutable std::mutex mutex_;
    std::optional<PortableState> state_;
};

// Makes a new "secrets.enc" (no entries) under `password` in `dir`, replacing
// any file there, and returns the unlocked store. Runs the key derivation on
// the caller's thread.
CryptoResult<std::shared_ptr<PortableStore>>
create_portable_store(const std::filesystem::path& dir, ByteView password, ByteView db_key,
                      const KdfParams& params, asio::thread_pool& blocking_pool);

// Proves `password` against the existing "secrets.enc" in `dir` and returns the
// unlocked store. Never writes.
CryptoResult<std::shared_ptr<PortableStore>> open_portable_store(const std::filesystem::path& dir,
                                                                 ByteView password,
                                                                 asio::thread_pool& blocking_pool);

} // namespace orvan::crypto
