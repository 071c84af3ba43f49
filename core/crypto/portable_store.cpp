/*
 * Keeps account secrets sealed in memory and mirrors them to the secrets file. Creating or opening
 * a store derives the key-encryption key on the calling thread and hands the resulting state to a
 * PortableStore. From then on get, put and remove run on the blocking pool, take the mutex and
 * answer "locked" when there is no state. get reads the map alone, while put and remove change the
 * map and then rewrite the whole file.
 */
#include "crypto/portable_store.hpp"

#include "common/async_runtime.hpp"
#include "common/fs.hpp"
#include "common/try.hpp"
#include "crypto/aead.hpp"

#include <sys/stat.h>

namespace orvan::crypto {

// The lambdas handed to run_blocking capture by reference only: g++ 12 destroys
// a temporary with a non-trivial destructor inside a co_await expression twice.

std::shared_ptr<PortableStore> PortableStore::create(std::filesystem::path dir,
                                                     std::optional<PortableState> state,
                                                     asio::thread_pool& blocking_pool) {
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<PortableStore>(
        new PortableStore(std::move(dir), std::move(state), blocking_pool));
}

bool PortableStore::is_unlocked() const {
    std::lock_guard lock(mutex_);
    return state_.has_value();
}

std::optional<SecretBytes> PortableStore::kek() const {
    std::lock_guard lock(mutex_);
    if (!state_)
        return std::nullopt;
    // Cloned under the lock, so the caller owns a key that does not depend on the store's state.
    return state_->kek.clone();
}

asio::awaitable<CryptoResult<SecretBytes>> PortableStore::get(std::string cred_ref) {
    // Keeps the store alive while the coroutine is suspended, since the lambda holds a bare
    // `this`.
    auto self = shared_from_this();
    // `cred_ref` is a by-value parameter and lives in the coroutine frame until the work is done,
    // so the reference stays valid.
    co_return co_await run_blocking(pool_, [this, &cred_ref]() -> CryptoResult<SecretBytes> {
        std::lock_guard lock(mutex_);
        if (!state_)
            return std::unexpected(CryptoError::locked());
        auto it = state_->secrets.entries.find(cred_ref);
        if (it == state_->secrets.entries.end())
            return std::unexpected(CryptoError::not_found(cred_ref));
        return aead_open_secret(state_->kek.view(), it->second);
    });
}

asio::awaitable<CryptoResult<void>> PortableStore::put(std::string cred_ref, SecretBytes secret) {
    auto self = shared_from_this();
    co_return co_await run_blocking(pool_, [this, &cred_ref, &secret]() -> CryptoResult<void> {
        std::lock_guard lock(mutex_);
        if (!state_)
            return std::unexpected(CryptoError::locked());
        // Sealing comes before the map is touched: if it fails, an existing entry keeps its old
        // value.
        auto sealed = TRY(aead_seal(state_->kek.view(), secret.view()));
        state_->secrets.entries.insert_or_assign(cred_ref, std::move(sealed));
        // On failure the map keeps the new value; the next successful
        // rewrite brings the file in line.
        return write_secrets_file(state_->secrets, state_->path);
    });
}

asio::awaitable<CryptoResult<void>> PortableStore::remove(std::string cred_ref) {
    auto self = shared_from_this();
    co_return co_await run_blocking(pool_, [this, &cred_ref]() -> CryptoResult<void> {
        std::lock_guard lock(mutex_);
        if (!state_)
            return std::unexpected(CryptoError::locked());
        // The file is rewritten even when nothing was erased, which also brings it in line after
        // an earlier failed write. A write error takes precedence over not_found.
        bool removed = state_->secrets.entries.erase(cred_ref) > 0;
        TRY_VOID(write_secrets_file(state_->secrets, state_->path));
        if (!removed)
            return std::unexpected(CryptoError::not_found(cred_ref));
        return {};
    });
}

CryptoResult<std::shared_ptr<PortableStore>>
create_portable_store(const std::filesystem::path& dir, ByteView password, ByteView db_key,
                      const KdfParams& params, asio::thread_pool& blocking_pool) {
    if (auto r = create_private_dirs(dir); !r)
        return std::unexpected(CryptoError::io(r.error().message()));
    auto made = TRY(new_portable_secrets(db_key, password, params));
    auto path = dir / kSecretsFileName;
    // The store is built after the file is written, so a failed write yields no store.
    TRY_VOID(write_secrets_file(made.file, path));
    return PortableStore::create(
        dir, PortableState{std::move(made.file), std::move(path), std::move(made.kek), params},
        blocking_pool);
}

CryptoResult<std::shared_ptr<PortableStore>> open_portable_store(const std::filesystem::path& dir,
                                                                 ByteView password,
                                                                 asio::thread_pool& blocking_pool) {
    auto path = dir / kSecretsFileName;
    struct stat st {};
    // Checked ahead of the read so that a missing file is reported as not_found and not as an Io
    // error.
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(CryptoError::not_found(kSecretsFileName));
    auto file = TRY(read_secrets_file(path));
    // Salt and cost parameters come from the file, because the same password gives the same key
    // only with the same inputs.
    auto kek = TRY(derive_kek(password, file.salt, file.kdf));
    // Only proves the password; the data key itself is dropped (and wiped).
    (void)TRY(unwrap_data_key(file, kek.view()));
    // Copied out first, as `file` is moved from in the same initialiser.
    auto kdf = file.kdf;
    return PortableStore::create(
        dir, PortableState{std::move(file), std::move(path), std::move(kek), kdf}, blocking_pool);
}

} // namespace orvan::crypto
