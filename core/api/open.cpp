#include "api/open.hpp"

#include "common/hex.hpp"
#include "crypto/ephemeral_store.hpp"
#include "crypto/random.hpp"
#include "store/open.hpp"

#include <sodium.h>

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
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(ApiError::store(ec.message()));
    return {};
}

ApiResult<std::shared_ptr<AsyncRuntime>> build_runtime() {
    try {
        return std::make_shared<AsyncRuntime>();
    } catch (const std::exception& e) {
        return std::unexpected(ApiError::config(std::string("async runtime: ") + e.what()));
    }
}

} // namespace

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

    return AppCore::create(AppCore::Parts{
        .data_dir = data_dir,
        .db_key = std::move(db_key),
        .runtime = std::move(*runtime),
        .db = sync::make_database_handle(std::move(*db)),
        .blobs = std::make_shared<store::BlobStore>(std::move(*blobs)),
        .keystore = std::make_shared<crypto::EphemeralStore>(),
        .keystore_kind = kKeystoreEphemeral,
        .proxy = protocol::ProxyConfig{},
    });
}

} // namespace orvan::api
