#pragma once

#include "crypto/credential_store.hpp"
#include "crypto/dpapi_protector.hpp"

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace orvan::crypto {

// Default mode: one file per secret in `dir`, holding the blob sealed for the
// user, named by the first 16 bytes of SHA-256(cred_ref) in hex + ".dpapi".
class DpapiStore final : public CredentialStore, public std::enable_shared_from_this<DpapiStore> {
public:
    // File work runs on `blocking_pool`, which must outlive the store.
    static std::shared_ptr<DpapiStore> create(std::filesystem::path dir,
                                              std::shared_ptr<const DpapiProtector> protector,
                                              asio::thread_pool& blocking_pool);

    static std::string file_name(std::string_view cred_ref);

    asio::awaitable<CryptoResult<SecretBytes>> get(std::string cred_ref) override;
    asio::awaitable<CryptoResult<void>> put(std::string cred_ref, SecretBytes secret) override;
    asio::awaitable<CryptoResult<void>> remove(std::string cred_ref) override;

private:
    DpapiStore(std::filesystem::path dir, std::shared_ptr<const DpapiProtector> protector,
               asio::thread_pool& pool)
        : dir_(std::move(dir)), protector_(std::move(protector)), pool_(pool) {}

    std::filesystem::path dir_;
    std::shared_ptr<const DpapiProtector> protector_;
    asio::thread_pool& pool_;
    // Two puts of one cred_ref share the temporary file name; writes and
    // removals are serialised so they cannot interleave into a damaged file.
    std::mutex write_mutex_;
};

} // namespace orvan::crypto
