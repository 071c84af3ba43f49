#pragma once

// Remote images the user lets load: fetched by the back end (never by the
// page), kept sealed in the image cache, served to the pages by the
// "orvan-img" scheme.

#include "api/core.hpp"
#include "api/records.hpp"
#include "protocol/image_fetch.hpp"
#include "store/image_cache.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::api {

// Fixed for every installation, like the blob key's label.
inline constexpr std::string_view kImageCacheKeyLabel = "orvan-img-cache-v1";
inline constexpr std::string_view kImageCacheFolder = "img-cache";

// SHA-256 over the data key followed by the label.
std::array<std::uint8_t, 32> image_cache_key_from_db_key(ByteView db_key);

// The core's image cache: "img-cache" in its data folder, sealed under the
// image-cache key.
ApiResult<store::ImageCache> image_cache_of(const AppCore& core);

// The cache file name of an address: 64 lower-case hexadecimal digits of the
// SHA-256 of its text (as fetch_remote_image normalises it).
std::string image_cache_key(std::string_view address);

struct RemoteImageDto {
    std::string hash;
    std::uint64_t size = 0;
};
Json to_json(const RemoteImageDto& dto);

inline constexpr const char* kRemoteImageSchemeText = "图片代理仅支持 http/https 地址";
inline constexpr const char* kRemoteImageEmptyText = "远程图片为空";

// Fetches the image at `url` through the proxy in force and stores it in the
// cache for `account_id` (the account whose message named it; none when not
// known). The error is the command's whole answer text. `base` carries what
// tests change: the lookup, the address policy and the limits.
asio::awaitable<std::expected<RemoteImageDto, std::string>>
fetch_remote_image(std::shared_ptr<AppCore> core, std::string url,
                   std::optional<std::int64_t> account_id, protocol::ImageFetchOptions base = {});

// What the "orvan-img" scheme answers for a key: 200 with the image and its
// type told by its bytes, or 404 with "orvan-img: not cached" (also before
// the core is open). Both tell the web view not to guess another type.
struct ImageCacheResponse {
    int status = 404;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
};
ImageCacheResponse serve_image_cache(const AppCore* core, std::string_view key);

// Removes the account's cached images (and those of no known account) when
// the account is purged; how many files went.
std::size_t clear_account_images(const AppCore& core, std::int64_t account_id);

} // namespace orvan::api
