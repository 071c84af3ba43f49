#include "store/blob_store.hpp"

#include "common/fs.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "crypto/aead.hpp"
#include "crypto/sodium_init.hpp"
#include "platform/random/random.hpp"

#include <sodium.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace orvan::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyPrefix = "blobs/";
constexpr std::string_view kExtension = ".zst";
constexpr std::array<std::uint8_t, 4> kZstdMagic = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kMinFileSize = kHeaderSize + crypto::kAeadOverhead; // 46

StoreError io_error(const std::error_code& ec) {
    return StoreError::io(ec.message());
}

StoreError format_error(std::string text) {
    return StoreError(crypto::CryptoError::format(std::move(text)));
}

bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// A compression context sets up tables of up to a few MiB; made afresh for
// every blob, that was most of what writing the small HTML bodies a sync
// stores by the thousand cost. Each thread keeps one: a thread compresses one
// blob at a time, and each frame starts afresh whatever the last one left.
StoreResult<ZSTD_CCtx*> thread_compressor() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> kept;
    if (kept)
        return kept.get();
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx)
        return std::unexpected(StoreError::io("zstd 压缩失败: out of memory"));
    const std::size_t rc =
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, BlobStore::kCompressionLevel);
    if (ZSTD_isError(rc))
        return std::unexpected(
            StoreError::io(std::string("zstd 压缩失败: ") + ZSTD_getErrorName(rc)));
    kept = std::move(cctx);
    return kept.get();
}

StoreResult<Bytes> compress(ByteView content) {
    ZSTD_CCtx* cctx = TRY(thread_compressor());
    // The bound always suffices for one frame of the whole content.
    Bytes out(ZSTD_compressBound(content.size()));
    const std::size_t rc =
        ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
    if (ZSTD_isError(rc))
        return std::unexpected(
            StoreError::io(std::string("zstd 压缩失败: ") + ZSTD_getErrorName(rc)));
    out.resize(rc);
    return out;
}

StoreError too_large_error(std::size_t max_content) {
    return StoreError::io("blob 解压后超过上限 " + std::to_string(max_content) + " 字节");
}

// A sealed file is small, but what it expands to is chosen by whoever
// wrote it: nothing beyond the largest content this program stores is
// produced, so a crafted or damaged blob cannot exhaust memory.
StoreResult<Bytes> decompress(ByteView data, std::size_t max_content) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx)
        return std::unexpected(StoreError::io("zstd 解压失败: out of memory"));
    Bytes out;
    // The size the frame declares saves the growing copies; it is only a
    // hint, the bound below holds whatever the frame says.
    const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
        if (declared > max_content)
            return std::unexpected(too_large_error(max_content));
        out.reserve(static_cast<std::size_t>(declared));
    }
    std::array<std::uint8_t, 64 * 1024> chunk{};
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::size_t rc = 0;
    for (;;) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        rc = ZSTD_decompressStream(dctx.get(), &output, &in);
        if (ZSTD_isError(rc))
            return std::unexpected(
                StoreError::io(std::string("zstd 解压失败: ") + ZSTD_getErrorName(rc)));
        if (output.pos > max_content - out.size())
            return std::unexpected(too_large_error(max_content));
        out.insert(out.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(output.pos));
        // Done once every input byte is used and the last frame is complete
        // and flushed (0), even if it filled the chunk exactly; asking again
        // then would start a frame that never comes. Otherwise a full chunk
        // may mean more is waiting.
        if (in.pos == in.size && (rc == 0 || output.pos < output.size))
            break;
    }
    if (rc != 0) // input ended inside a frame
        return std::unexpected(StoreError::io("zstd 解压失败: incomplete frame"));
    return out;
}

std::string sha256_hex(ByteView content) {
    crypto::ensure_sodium();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), content.data(), content.size());
    return hex_encode(digest);
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Temporaries are written in a folder of their own under the root, on the
// same file system as the blobs they are renamed to, so that opening the
// store looks for the leftovers of killed writes in that one folder instead
// of walking every folder of blobs (thousands of them, which every start and
// every sync paid before anything else).
constexpr std::string_view kTempFolder = "tmp";

// A unique name in the folder of temporaries, so two writers of the same
// content never write into one temporary file.
StoreResult<fs::path> temp_path_for(const fs::path& root, const fs::path& target) {
    std::array<std::uint8_t, 8> nonce{};
    if (auto r = platform::random_bytes_for_ids(nonce); !r)
        return std::unexpected(StoreError::io(r.error().text()));
    fs::path tmp = root / kTempFolder / target.filename();
    tmp.replace_extension(concat({".", hex_encode(nonce), ".tmp"}));
    return tmp;
}

// "{64 hex}.tmp", or "{64 hex}.{16 hex}.tmp" as `temp_path_for` names them.
bool is_blob_temp_name(std::string_view name) {
    constexpr std::size_t kHexLen = 64;
    constexpr std::string_view kTmp = ".tmp";
    if (!name.ends_with(kTmp) || name.size() < kHexLen + kTmp.size() ||
        !is_lower_hex(name.substr(0, kHexLen)))
        return false;
    std::string_view middle = name.substr(kHexLen, name.size() - kHexLen - kTmp.size());
    return middle.empty() ||
           (middle.size() == 17 && middle.front() == '.' && is_lower_hex(middle.substr(1)));
}

// Whether the file the iterator is at is a temporary a write left behind
// before the store was opened; removes it if so.
template <class Iterator> bool remove_if_stale(const Iterator& it, fs::file_time_type opened_at) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status) ||
        !is_blob_temp_name(it->path().filename().string()))
        return false;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || written >= opened_at)
        return false;
    return fs::remove(it->path(), entry_ec) && !entry_ec;
}

std::size_t remove_stale_blob_temporaries(const fs::path& root) {
    // Anything written from now on may belong to a writer at work.
    const auto opened_at = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code ec;
    const fs::path temps = root / kTempFolder;
    if (fs::is_directory(fs::symlink_status(temps, ec))) {
        for (fs::directory_iterator it(temps, ec), end; !ec && it != end; it.increment(ec))
            removed += remove_if_stale(it, opened_at);
        return removed;
    }
    // A store without the folder was written by a version that left its
    // temporaries beside the blobs: the whole tree is swept once, and the
    // folder made afterwards marks that done. The iterator does not descend
    // into linked folders, and a link found here is skipped, never followed:
    // only files under the root go.
    ec.clear();
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // A root not made yet holds nothing to sweep. Its folder of temporaries
    // is made now: blobs are written without temporaries, so nothing else
    // would make it, and every later open would walk all the blobs written
    // meanwhile (20,000 of them cost a sync some 90 ms).
    if (ec == std::errc::no_such_file_or_directory) {
        (void)create_private_dirs(temps);
        return removed;
    }
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
        removed += remove_if_stale(it, opened_at);
    // A root that cannot be read or made now is swept again next time.
    if (!ec)
        (void)create_private_dirs(temps);
    return removed;
}

} // namespace

bool is_valid_blob_ref(std::string_view ref) {
    // {account}/{xx}/{yy}/{64 hex}.zst
    std::size_t slash = ref.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash > 20)
        return false;
    std::string_view account = ref.substr(0, slash);
    std::size_t digits_from = account.front() == '-' ? 1 : 0;
    if (digits_from == account.size())
        return false;
    for (char c : account.substr(digits_from))
        if (c < '0' || c > '9')
            return false;
    std::string_view rest = ref.substr(slash + 1);
    constexpr std::size_t kHexLen = 64;
    if (rest.size() != 3 + 3 + kHexLen + kExtension.size())
        return false;
    std::string_view a = rest.substr(0, 2), b = rest.substr(3, 2), h = rest.substr(6, kHexLen);
    return rest[2] == '/' && rest[5] == '/' && rest.substr(6 + kHexLen) == kExtension &&
           is_lower_hex(h) && a == h.substr(0, 2) && b == h.substr(2, 2);
}

StoreResult<BlobStore> BlobStore::create(fs::path root, ByteView key, std::size_t max_content) {
    if (key.size() != crypto::kAeadKeySize)
        return std::unexpected(StoreError::config("blob 密钥长度须为 32 字节"));
    // A write killed between its temporary file and the rename leaves the
    // temporary behind, and nothing else would ever remove it.
    (void)remove_stale_blob_temporaries(root);
    return BlobStore(std::move(root), SecretBytes(key), max_content);
}

std::string BlobStore::blob_ref(std::int64_t account_id, ByteView content) {
    std::string h = sha256_hex(content);
    return std::to_string(account_id) + "/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h +
           std::string(kExtension);
}

std::optional<BlobStore::Location> BlobStore::resolve(std::string_view ref) const {
    bool legacy = ref.starts_with(kLegacyPrefix);
    std::string_view relative = legacy ? ref.substr(kLegacyPrefix.size()) : ref;
    if (!is_valid_blob_ref(relative))
        return std::nullopt;
    Location loc{root_ / relative, std::nullopt};
    if (legacy)
        loc.legacy = root_ / "blobs" / relative;
    return loc;
}

StoreResult<std::string> BlobStore::write_blob(std::int64_t account_id, ByteView content,
                                               Flush flush) const {
    // What could be written but never read back is refused before anything
    // is written.
    if (content.size() > max_content_)
        return std::unexpected(
            StoreError::config("blob 超过上限 " + std::to_string(max_content_) + " 字节"));
    std::string ref = blob_ref(account_id, content);
    fs::path current = root_ / ref;
    // Same content, same name: the stored file already holds it.
    if (exists_at(current))
        return ref;

    fs::path legacy = root_ / "blobs" / ref;
    if (exists_at(legacy)) {
        if (auto r = create_private_dirs(current.parent_path()); !r)
            return std::unexpected(io_error(r.error()));
        std::error_code ec;
        fs::rename(legacy, current, ec);
        if (ec)
            return std::unexpected(io_error(ec));
        return ref;
    }

    Bytes frame = TRY(compress(content));
    Bytes sealed = TRY(crypto::aead_seal(key_.view(), frame));
    Bytes file;
    file.reserve(kHeaderSize + sealed.size());
    file.insert(file.end(), kMagic.begin(), kMagic.end());
    file.push_back(kVersion);
    file.insert(file.end(), sealed.begin(), sealed.end());
    const ReplaceOptions options{.flush = flush == Flush::Each, .make_folder = true};
    // Written whole as a file without a name in the blob's folder and then
    // given its name: a reader sees no file or a whole one, and nothing is
    // left to sweep after a crash. A sync writes thousands of small bodies,
    // and the temporary's own entry in the folder of temporaries and the
    // rename out of it were a good part of what each cost. The blob's folder
    // is made when the first try misses it (blobs spread over up to 65,536
    // of them per account, and looking for it first showed in a sync's
    // profile); a write that then fails takes away what it made.
    auto linked = link_new_file(current, file, options);
    if (!linked && linked.error() == std::errc::no_such_file_or_directory) {
        const fs::path folder = current.parent_path();
        if (auto made = create_private_dirs(folder); !made)
            return std::unexpected(io_error(made.error()));
        linked = link_new_file(current, file, options);
        if (!linked && linked.error() != std::errc::operation_not_supported &&
            linked.error() != std::errc::file_exists) {
            // Only empty folders go: another writer may have filled them.
            if (::rmdir(folder.c_str()) == 0)
                ::rmdir(folder.parent_path().c_str());
        }
    }
    if (linked || linked.error() == std::errc::file_exists)
        return ref;
    if (linked.error() != std::errc::operation_not_supported)
        return std::unexpected(io_error(linked.error()));
    // A file system without unnamed files: a temporary under its own name,
    // renamed into place. The folder of temporaries is made when the store
    // opens; a root made or emptied since gets it at the first write that
    // misses it.
    fs::path tmp = TRY(temp_path_for(root_, current));
    auto r = replace_file(current, file, tmp, options);
    if (!r && r.error() == std::errc::no_such_file_or_directory) {
        if (auto made = create_private_dirs(tmp.parent_path()); !made)
            return std::unexpected(io_error(made.error()));
        r = replace_file(current, file, tmp, options);
    }
    if (!r) {
        // Each attempt has its own temporary name, so nothing would ever
        // overwrite or remove this one: a disk that filled up would stay full.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(io_error(r.error()));
    }
    return ref;
}

StoreResult<void> BlobStore::flush() const {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    const int rc = ::syncfs(fd);
    const int saved = errno;
    ::close(fd);
    if (rc != 0)
        return std::unexpected(io_error(std::error_code(saved, std::generic_category())));
    return {};
}

StoreResult<Bytes> BlobStore::read_blob(std::string_view ref) const {
    auto loc = resolve(ref);
    if (!loc)
        return std::unexpected(StoreError::config("blob 引用格式非法: " + std::string(ref)));
    fs::path from = loc->current;
    if (!exists_at(loc->current) && loc->legacy && exists_at(*loc->legacy)) {
        // Move the file of the old layout to where the reference now points.
        from = *loc->legacy;
        (void)create_private_dirs(loc->current.parent_path());
        std::error_code ec;
        if (!exists_at(loc->current)) {
            fs::rename(*loc->legacy, loc->current, ec);
            if (!ec)
                from = loc->current;
        }
    }
    auto data = read_whole_file(from);
    if (!data)
        return std::unexpected(io_error(data.error()));
    const Bytes& file = *data;
    if (file.size() < kMinFileSize)
        return std::unexpected(format_error("blob 过短"));
    if (as_text(ByteView(file).first(kMagic.size())) != kMagic)
        return std::unexpected(format_error("blob 魔数不符"));
    if (file[kMagic.size()] != kVersion)
        return std::unexpected(
            format_error("blob 版本不支持: " + std::to_string(file[kMagic.size()])));
    Bytes plain = TRY(crypto::aead_open(key_.view(), ByteView(file).subspan(kHeaderSize)));
    if (plain.size() >= kZstdMagic.size() &&
        std::equal(kZstdMagic.begin(), kZstdMagic.end(), plain.begin()))
        return decompress(plain, max_content_);
    // Sealed content that is not zstd data is the content itself.
    return plain;
}

bool BlobStore::blob_exists(std::string_view ref) const {
    auto loc = resolve(ref);
    if (!loc)
        return false;
    return exists_at(loc->current) || (loc->legacy && exists_at(*loc->legacy));
}

bool BlobStore::delete_blob(std::string_view ref) const {
    auto loc = resolve(ref);
    if (!loc)
        return false;
    bool removed = false;
    std::error_code ec;
    if (fs::remove(loc->current, ec) && !ec)
        removed = true;
    if (loc->legacy && fs::remove(*loc->legacy, ec) && !ec)
        removed = true;
    return removed;
}

} // namespace orvan::store
