#pragma once

#include "common/bytes.hpp"
#include "common/secret.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

struct CachedImage {
    Bytes data;
    // Told by the bytes themselves, never by what the server claimed.
    std::string content_type;
};

// The remote images the user let load, one sealed file per address in one
// folder ("img-cache"), named by the 64 hexadecimal digits of the address's
// SHA-256. Which address or account an image belongs to, and the image
// itself, are inside the sealed part; a file read under the wrong name fails.
//
// File: "ORVIMG", version byte 1, then XChaCha20-Poly1305 (nonce, ciphertext,
// tag) of: the name (64 bytes), the count of accounts (4 bytes, little
// endian), each account id (8 bytes, little endian), the image.
//
// The folder is bounded: after each store the least recently used files (by
// their modification time, which a read renews) go until the total fits.
class ImageCache {
public:
    static constexpr std::string_view kMagic = "ORVIMG";
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::uint64_t kDefaultMaxTotalBytes = 256ull << 20;

    // `key` is the 32-byte image-cache key; the folder need not exist yet.
    ImageCache(std::filesystem::path dir, ByteView key,
               std::uint64_t max_total_bytes = kDefaultMaxTotalBytes);

    static bool is_valid_name(std::string_view name);

    // Stores the image under `name` for `account_id` (none: an account not
    // known, whose image every account purge removes), replacing an earlier
    // file of that name and keeping the accounts it listed.
    StoreResult<void> put(std::string_view name, ByteView image,
                          std::optional<std::int64_t> account_id) const;

    // The image, when a file of that name opens under the key and holds an
    // image; it then counts as used now. A file that does not open is removed.
    std::optional<CachedImage> get(std::string_view name) const;

    // Removes the images stored for the account, and those stored for no
    // known account; answers how many files went.
    std::size_t remove_account(std::int64_t account_id) const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    struct Entry {
        std::vector<std::int64_t> accounts;
        Bytes image;
    };
    std::optional<Entry> open_file(const std::filesystem::path& path, std::string_view name) const;
    void evict() const;

    std::filesystem::path dir_;
    SecretBytes key_;
    std::uint64_t max_total_bytes_;
};

} // namespace orvan::store
