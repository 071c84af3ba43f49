/*
 * Keeps each credential sealed in a file of its own, whose name is computed from the cred_ref, so
 * that get, put and remove find the same file without an index. File work goes to the pool through
 * run_blocking, while the protector is called in the coroutine itself between those steps. put and
 * remove change files under write_mutex_, locked inside the pool job. Failures come back as
 * CryptoError values, with a missing file kept apart from other I/O errors.
 */
#include "crypto/dpapi_store.hpp"

#include "common/async_runtime.hpp"
#include "common/fs.hpp"
#include "common/hex.hpp"
#include "crypto/sodium_init.hpp"

#include <cerrno>
#include <sodium.h>
#include <unistd.h>

namespace orvan::crypto {

// The lambdas handed to run_blocking capture by reference only: g++ 12 destroys
// a temporary with a non-trivial destructor inside a co_await expression twice.

std::shared_ptr<DpapiStore> DpapiStore::create(std::filesystem::path dir,
                                               std::shared_ptr<const DpapiProtector> protector,
                                               asio::thread_pool& blocking_pool) {
    // The constructor is private, which rules out make_shared. A shared_ptr must own the store
    // from the start, since the operations call shared_from_this.
    return std::shared_ptr<DpapiStore>(
        new DpapiStore(std::move(dir), std::move(protector), blocking_pool));
}

std::string DpapiStore::file_name(std::string_view cred_ref) {
    ensure_sodium();
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(cred_ref.data()),
                       cred_ref.size());
    // Half of the digest gives 32 hex digits, so names have a fixed length and no character of
    // cred_ref, such as a slash, can reach the path.
    return hex_encode(ByteView(digest, 16)) + ".dpapi";
}

asio::awaitable<CryptoResult<SecretBytes>> DpapiStore::get(std::string cred_ref) {
    // Held in the coroutine frame, this keeps the store and its members alive while the operation
    // is suspended, even if the caller lets go of its own pointer.
    auto self = shared_from_this();
    auto path = dir_ / file_name(cred_ref);
    auto content = co_await run_blocking(pool_, [&path] { return read_whole_file(path); });
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory)
            co_return std::unexpected(CryptoError::not_found(std::move(cred_ref)));
        co_return std::unexpected(
            CryptoError::io(path.string() + ": " + content.error().message()));
    }
    auto secret = protector_->unprotect(*content);
    if (!secret)
        co_return std::unexpected(CryptoError::dpapi(std::move(secret.error())));
    co_return std::move(*secret);
}

asio::awaitable<CryptoResult<void>> DpapiStore::put(std::string cred_ref, SecretBytes secret) {
    auto self = shared_from_this();
    auto made = co_await run_blocking(pool_, [this] { return create_private_dirs(dir_); });
    if (!made)
        co_return std::unexpected(CryptoError::io(made.error().message()));

    // Sealing comes before the credential's file is touched, so a failure here leaves an earlier
    // secret in place.
    auto blob = protector_->protect(secret.view(), kCredentialDescription);
    if (!blob)
        co_return std::unexpected(CryptoError::dpapi(std::move(blob.error())));

    auto path = dir_ / file_name(cred_ref);
    auto tmp = path;
    // replace_extension drops ".dpapi" and adds the missing dot, so the name ends in ".dpapi.tmp",
    // in the same directory.
    tmp.replace_extension("dpapi.tmp");
    auto written = co_await run_blocking(pool_, [this, &path, &tmp, &blob] {
        // Locking inside the job makes a pool thread do the waiting, not the one running the
        // coroutine, and the mutex is released by the thread that took it.
        std::lock_guard lock(write_mutex_);
        return orvan::replace_file(path, *blob, tmp);
    });
    if (!written)
        co_return std::unexpected(CryptoError::io(written.error().message()));
    co_return CryptoResult<void>{};
}

asio::awaitable<CryptoResult<void>> DpapiStore::remove(std::string cred_ref) {
    auto self = shared_from_this();
    auto path = dir_ / file_name(cred_ref);
    int err = co_await run_blocking(pool_, [this, &path] {
        std::lock_guard lock(write_mutex_);
        // errno belongs to the thread, so it must be read here on the pool thread, before the
        // coroutine resumes elsewhere.
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    });
    // Removing a credential that is not stored is reported as not_found, not as success.
    if (err == ENOENT)
        co_return std::unexpected(CryptoError::not_found(std::move(cred_ref)));
    if (err != 0)
        co_return std::unexpected(
            CryptoError::io(std::error_code(err, std::system_category()).message()));
    co_return CryptoResult<void>{};
}

} // namespace orvan::crypto
