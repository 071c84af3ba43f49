/*
 * Brings remote images into a sealed local cache and answers page requests from it. A fetch
 * normalises the address, goes out through the effective proxy, checks that the bytes are an image
 * and stores them under a hash of the address. The page then asks for that hash, and serving looks
 * only in the cache, without touching the network. Storing, serving and clearing all open the
 * cache through the same helper, which derives its key anew from the database key on each call.
 */
#include "api/images.hpp"

#include "api/core_task.hpp"
#include "api/proxy.hpp"
#include "common/hex.hpp"
#include "common/image_type.hpp"
#include "common/text.hpp"
#include "mail/url_check.hpp"

#include <sodium.h>

namespace orvan::api {

namespace {

std::string fetch_failure(const protocol::ProtocolError& error) {
    return format_api_error(map_protocol_error(error));
}

} // namespace

std::array<std::uint8_t, 32> image_cache_key_from_db_key(ByteView db_key) {
    std::array<std::uint8_t, 32> key{};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // The order, data key first and label second, is part of the derivation: changing it or the
    // label gives another key, and images already sealed could no longer be opened.
    crypto_hash_sha256_update(&state, db_key.data(), db_key.size());
    crypto_hash_sha256_update(&state,
                              reinterpret_cast<const unsigned char*>(kImageCacheKeyLabel.data()),
                              kImageCacheKeyLabel.size());
    crypto_hash_sha256_final(&state, key.data());
    return key;
}

ApiResult<store::ImageCache> image_cache_of(const AppCore& core) {
    auto db_key = core.check_db_key_length();
    if (!db_key)
        return std::unexpected(db_key.error());
    auto key = image_cache_key_from_db_key(*db_key);
    // Each key is wiped once it has served: the data key after the derivation, the derived key
    // only after the cache has been constructed from it.
    secure_zero(db_key->data(), db_key->size());
    store::ImageCache cache(core.data_dir() / kImageCacheFolder, key);
    secure_zero(key.data(), key.size());
    return cache;
}

std::string image_cache_key(std::string_view address) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(address.data()),
                       address.size());
    return hex_encode(digest);
}

Json to_json(const RemoteImageDto& dto) {
    Json out;
    out["hash"] = dto.hash;
    out["size"] = dto.size;
    return out;
}

asio::awaitable<std::expected<RemoteImageDto, std::string>>
fetch_remote_image(std::shared_ptr<AppCore> core, std::string url,
                   std::optional<std::int64_t> account_id, protocol::ImageFetchOptions base) {
    // Read as the browser reads an image address: scheme in any case, tabs
    // and line breaks (a folded attribute value) not part of it.
    const std::string address = mail::normalise_url_text(trim_white_space(url));
    // The comparison is case-sensitive, so it depends on working with the normalised address and
    // not with the raw url.
    if (!address.starts_with("http://") && !address.starts_with("https://"))
        co_return std::unexpected(format_api_error(ApiError::config(kRemoteImageSchemeText)));
    // The image host must never see the user's own address when a proxy is
    // set; a damaged proxy setting stops the fetch like any connection.
    auto proxy = effective_proxy(*core);
    if (!proxy)
        co_return std::unexpected(format_api_error(ApiError::config(std::move(proxy.error()))));
    // The proxy in force replaces whatever proxy the caller put in base, while a host normaliser
    // supplied by the caller is kept.
    base.proxy = std::move(*proxy);
    if (!base.normalise_host)
        base.normalise_host = mail::normalise_url_host;

    auto fetch = protocol::fetch_remote_image_bytes(address, std::move(base));
    auto joined = co_await run_core_task(*core, std::move(fetch));
    // Two layers of failure: the outer one means the task itself did not complete, the inner one
    // that the fetch ran and was refused or failed.
    if (!joined)
        co_return std::unexpected(format_api_error(ApiError::store("join: " + joined.error())));
    if (!*joined)
        co_return std::unexpected(fetch_failure(joined->error()));
    const Bytes& body = (*joined)->body;
    if (body.empty())
        co_return std::unexpected(std::string(kRemoteImageEmptyText));
    // The page shows whatever the cache serves: only bytes that are an image
    // in a format told by its own bytes are kept.
    if (!sniff_image_type(body))
        co_return std::unexpected(
            fetch_failure(protocol::ProtocolError::protocol("远程内容不是可识别的图片格式")));

    auto cache = image_cache_of(*core);
    if (!cache)
        co_return std::unexpected(format_api_error(cache.error()));
    // The name comes from the normalised address, so spellings that normalise to the same text
    // share one cache entry.
    RemoteImageDto dto{image_cache_key(address), body.size()};
    if (auto stored = cache->put(dto.hash, body, account_id); !stored)
        co_return std::unexpected(stored.error().detail());
    co_return dto;
}

ImageCacheResponse serve_image_cache(const AppCore* core, std::string_view key) {
    ImageCacheResponse response;
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // A null core, a malformed name, a cache that cannot be opened and an absent entry all fall
    // through to the 404 that the response starts with.
    if (core && store::ImageCache::is_valid_name(key)) {
        if (auto cache = image_cache_of(*core)) {
            if (auto image = cache->get(key)) {
                response.status = 200;
                response.content_type = std::move(image->content_type);
                // 604800 seconds are 7 days.
                response.headers.emplace_back("Cache-Control", "max-age=604800");
                response.body = std::move(image->data);
                return response;
            }
        }
    }
    response.content_type = "text/plain; charset=utf-8";
    const std::string_view text = "orvan-img: not cached";
    response.body.assign(text.begin(), text.end());
    return response;
}

// The result is 0 both when nothing was removed and when the cache could not be opened.
std::size_t clear_account_images(const AppCore& core, std::int64_t account_id) {
    auto cache = image_cache_of(core);
    return cache ? cache->remove_account(account_id) : 0;
}

} // namespace orvan::api
