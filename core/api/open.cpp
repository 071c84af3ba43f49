#include "api/open.hpp"

#include "api/body_repairs.hpp"
#include "api/proxy.hpp"
#include "common/fs.hpp"
#include "common/hex.hpp"
#include "crypto/dpapi_store.hpp"
#include "crypto/ephemeral_store.hpp"
#include "crypto/portable_store.hpp"
#include "crypto/random.hpp"
#include "crypto/secrets_file.hpp"
#include "store/open.hpp"

#include <sodium.h>

#include "common/try.hpp"

#include <system_error>

namespace orvan::api {

std::array<std::uint8_t, 32> blob_key_from_db_key(ByteView db_key) {
    std::array<std::uint8_t, 32> key{};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, db_key.data(), db_key.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kBlobKeyLabel.data()),
                              kBlobKeyLabel.size());
    crypto_hash_sha256_final(&state, key.data());
    return key;
}

namespace {

ApiResult<void> create_data_dir(const std::filesystem::path& dir) {
    // Owner-only: the folder holds the database, the blobs and the sealed key.
    if (auto made = create_private_dirs(dir); !made)
        return std::unexpected(ApiError::store(made.error().message()));
    return {};
}

// The core's network work apart from the synchronisation engines, which
// run on threads of their own, goes on one worker: the sync event pumps,
// moves and folder commands on the server, the outbox's sends and the
// connection probes. With four, a first sync of 20,000 messages pinned to
// two cores took 13.0 s of CPU time against 11.4 s with one (averages of
// four runs alternated on a loaded machine). A move's check of a UID
// against the store takes the database lock on this worker and holds up
// its other tasks while a store step holds the lock, for that step's length
// at most: no holder of the lock waits on this worker.
constexpr unsigned kCoreWorkers = 1;

ApiResult<std::shared_ptr<AsyncRuntime>> build_runtime() {
    try {
        return std::make_shared<AsyncRuntime>(kCoreWorkers);
    } catch (const std::exception& e) {
        return std::unexpected(ApiError::config(std::string("async runtime: ") + e.what()));
    }
}

ApiResult<SecretBytes> new_data_key() {
    SecretBytes key(32);
    if (auto filled = crypto::fill_random(key.span()); !filled)
        return std::unexpected(map_crypto_error(filled.error()));
    return key;
}

struct KeyAndStore {
    SecretBytes db_key;
    std::shared_ptr<crypto::CredentialStore> store;
    const char* kind = nullptr;
};

ApiResult<KeyAndStore> open_portable(const std::filesystem::path& data_dir,
                                     std::string_view password, asio::thread_pool& pool) {
    const auto secrets_path = data_dir / crypto::kSecretsFileName;
    std::error_code ec;
    KeyAndStore out;
    out.kind = kKeystorePortable;
    if (!std::filesystem::exists(secrets_path, ec)) {
        out.db_key = TRY(new_data_key());
        auto store = crypto::create_portable_store(data_dir, as_bytes(password), out.db_key.view(),
                                                   crypto::KdfParams::creators(), pool);
        if (!store)
            return std::unexpected(map_crypto_error(store.error()));
        out.store = std::move(*store);
        return out;
    }
    auto store = crypto::open_portable_store(data_dir, as_bytes(password), pool);
    if (!store)
        return std::unexpected(map_crypto_error(store.error()));
    auto kek = (*store)->kek();
    if (!kek)
        return std::unexpected(map_crypto_error(crypto::CryptoError::locked()));
    auto file = crypto::read_secrets_file(secrets_path);
    if (!file)
        return std::unexpected(map_crypto_error(file.error()));
    auto key = crypto::unwrap_data_key(*file, kek->view());
    if (!key)
        return std::unexpected(map_crypto_error(key.error()));
    out.db_key = std::move(*key);
    out.store = std::move(*store);
    return out;
}

ApiResult<KeyAndStore> open_sealed(const std::filesystem::path& data_dir,
                                   std::shared_ptr<const crypto::DpapiProtector> sealer,
                                   asio::thread_pool& pool) {
    const auto secrets_path = data_dir / crypto::kSecretsFileName;
    std::error_code ec;
    KeyAndStore out;
    out.kind = kKeystoreDpapi;
    if (!std::filesystem::exists(secrets_path, ec)) {
        out.db_key = TRY(new_data_key());
        auto sealed = sealer->protect(out.db_key.view(), crypto::kDbKeyDescription);
        if (!sealed)
            return std::unexpected(map_dpapi_error(std::move(sealed.error())));
        auto file = crypto::new_dpapi_secrets(*sealed, crypto::KdfParams::creators());
        if (!file)
            return std::unexpected(map_crypto_error(file.error()));
        if (auto written = crypto::write_secrets_file(*file, secrets_path); !written)
            return std::unexpected(map_crypto_error(written.error()));
    } else {
        auto file = crypto::read_secrets_file(secrets_path);
        if (!file)
            return std::unexpected(map_crypto_error(file.error()));
        // Whatever the wrap kind: a portable file fails here like a blob of
        // another user, with the text the pages know.
        auto key = sealer->unprotect(file->wrapped);
        if (!key)
            return std::unexpected(map_dpapi_error(std::move(key.error())));
        out.db_key = std::move(*key);
    }
    out.store = crypto::DpapiStore::create(data_dir, std::move(sealer), pool);
    return out;
}

} // namespace

ApiResult<std::shared_ptr<AppCore>>
open_core(const std::filesystem::path& db_path, const std::filesystem::path& data_dir,
          std::optional<std::string_view> password,
          std::shared_ptr<const crypto::DpapiProtector> sealer) {
    TRY_VOID(create_data_dir(data_dir));
    auto runtime = TRY(build_runtime());
    auto& pool = runtime->blocking_pool();
    auto opened = password ? open_portable(data_dir, *password, pool)
                           : open_sealed(data_dir, std::move(sealer), pool);
    if (!opened)
        return std::unexpected(opened.error());

    auto key_hex = hex_encode(opened->db_key.view());
    auto db = store::open_database(db_path.string(), key_hex);
    secure_zero(key_hex.data(), key_hex.size());
    if (!db)
        return std::unexpected(map_store_error(db.error()));

    auto blob_key = blob_key_from_db_key(opened->db_key.view());
    auto blobs = store::BlobStore::create(data_dir / "blobs", blob_key);
    secure_zero(blob_key.data(), blob_key.size());
    if (!blobs)
        return std::unexpected(map_store_error(blobs.error()));

    run_body_migrations(**db);

    // On the new core's own runtime, before anyone else can reach it: this
    // never waits on a worker the caller might be running on.
    auto proxy = runtime->block_on(load_proxy_config(data_dir, opened->store, true));

    return AppCore::create(AppCore::Parts{
        .data_dir = data_dir,
        .db_path = db_path,
        .db_key = std::move(opened->db_key),
        .runtime = std::move(runtime),
        .db = sync::make_database_handle(std::move(*db)),
        .blobs = std::make_shared<store::BlobStore>(std::move(*blobs)),
        .keystore = std::move(opened->store),
        .keystore_kind = opened->kind,
        .proxy = std::move(proxy.config),
        .proxy_fault = std::move(proxy.fault),
    });
}

ApiResult<std::shared_ptr<AppCore>> open_ephemeral_core(const std::filesystem::path& data_dir) {
    if (auto made = create_data_dir(data_dir); !made)
        return std::unexpected(made.error());
    auto runtime = build_runtime();
    if (!runtime)
        return std::unexpected(runtime.error());

    SecretBytes db_key(32);
    if (auto filled = crypto::fill_random(db_key.span()); !filled)
        return std::unexpected(map_crypto_error(filled.error()));
    auto key_hex = hex_encode(db_key.view());
    auto db = store::open_database(store::kMemoryPath, key_hex);
    secure_zero(key_hex.data(), key_hex.size());
    if (!db)
        return std::unexpected(map_store_error(db.error()));

    auto blob_key = blob_key_from_db_key(db_key.view());
    auto blobs = store::BlobStore::create(data_dir / "blobs-ephemeral", blob_key);
    secure_zero(blob_key.data(), blob_key.size());
    if (!blobs)
        return std::unexpected(map_store_error(blobs.error()));

    std::shared_ptr<crypto::CredentialStore> keystore = std::make_shared<crypto::EphemeralStore>();
    auto proxy = (*runtime)->block_on(load_proxy_config(data_dir, keystore, false));

    return AppCore::create(AppCore::Parts{
        .data_dir = data_dir,
        .db_key = std::move(db_key),
        .runtime = std::move(*runtime),
        .db = sync::make_database_handle(std::move(*db)),
        .blobs = std::make_shared<store::BlobStore>(std::move(*blobs)),
        .keystore = std::move(keystore),
        .keystore_kind = kKeystoreEphemeral,
        .proxy = std::move(proxy.config),
        .proxy_fault = std::move(proxy.fault),
    });
}

} // namespace orvan::api
