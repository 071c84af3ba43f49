#pragma once

#include "common/bytes.hpp"
#include "common/secret.hpp"
#include "store/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::store {

// Large contents (HTML bodies, raw sources, attachments, drafts, outgoing
// messages) as encrypted, compressed, content-addressed files under one root.
//
// Reference: "{account_id}/{h[0..2]}/{h[2..4]}/{h}.zst", h the SHA-256 of the
// content in lower-case hex; older rows may carry the same text behind
// "blobs/". File: "ORVN1", version byte 1, then the sealed zstd frame.
class BlobStore {
public:
    static constexpr std::string_view kMagic = "ORVN1";
    static constexpr std::uint8_t kVersion = 1;
    static constexpr int kCompressionLevel = 3;
    // The largest content stored, and so the most a blob may expand to.
    static constexpr std::size_t kMaxContentSize = std::size_t{1} << 30;

    // `key` is the 32-byte blob key; the root need not exist yet. Removes
    // the temporary files that writes cut short left in the root's folder
    // of temporaries (and, once, those an earlier layout left beside the
    // blobs).
    // `max_content` is lowered only by tests.
    static StoreResult<BlobStore> create(std::filesystem::path root, ByteView key,
                                         std::size_t max_content = kMaxContentSize);

    BlobStore(BlobStore&&) = default;
    BlobStore& operator=(BlobStore&&) = default;

    // Whether a write is flushed to disk by itself, or left for `flush`.
    enum class Flush { Each, Later };

    StoreResult<std::string> write_blob(std::int64_t account_id, ByteView content,
                                        Flush flush = Flush::Each) const;
    // Makes every file written with Flush::Later so far durable, with one
    // flush of the file system that holds the root instead of two per file.
    StoreResult<void> flush() const;
    StoreResult<Bytes> read_blob(std::string_view ref) const;
    // Never fail: an error while looking counts as absence / no removal.
    bool blob_exists(std::string_view ref) const;
    bool delete_blob(std::string_view ref) const;

    const std::filesystem::path& root() const { return root_; }

    // The reference of some content of an account.
    static std::string blob_ref(std::int64_t account_id, ByteView content);

private:
    BlobStore(std::filesystem::path root, SecretBytes key, std::size_t max_content)
        : root_(std::move(root)), key_(std::move(key)), max_content_(max_content) {}

    struct Location {
        std::filesystem::path current;
        std::optional<std::filesystem::path> legacy;
    };
    // Only references of the exact written form resolve: a reference read
    // from the database must never name a file outside the root.
    std::optional<Location> resolve(std::string_view ref) const;

    std::filesystem::path root_;
    SecretBytes key_;
    std::size_t max_content_;
};

// True for "{account}/{xx}/{yy}/{64 hex}.zst" whose two folders are the
// first two pairs of the digest.
bool is_valid_blob_ref(std::string_view relative);

} // namespace orvan::store
