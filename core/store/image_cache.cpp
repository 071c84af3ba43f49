/*
 * Keeps downloaded images as individually sealed files and bounds the space they take. put()
 * merges the account list of an earlier file, seals name, accounts and image together, replaces
 * the file and then lets evict() trim the folder. get() and remove_account() both go through
 * open_file(), which treats a file it cannot verify the same as a missing one. No index is kept in
 * memory: the folder itself is the state, and modification times serve as the order of use.
 */
#include "store/image_cache.hpp"

#include "common/fs.hpp"
#include "common/hex.hpp"
#include "common/image_type.hpp"
#include "common/text.hpp"
#include "crypto/aead.hpp"
#include "crypto/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace orvan::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameSize = 64;
// A temporary file older than this was left by a store that never finished.
constexpr auto kStaleTemporary = std::chrono::hours(1);

// Capitals are refused, so one hash has one spelling and one file. Slashes and dots fail as well,
// which keeps a name inside the folder and apart from the temporary files.
bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Shifting writes the lowest byte first whatever the machine's own byte order; 2 becomes 02 00 00
// 00.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Goes through the unsigned type so that the bit pattern is kept: -1 is written as eight FF bytes,
// and the cast in open_file() restores it.
void put_i64(Bytes& out, std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Does no bounds check; the caller must know that `bytes` bytes exist from `at` on.
std::uint64_t get_le(ByteView in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return v;
}

} // namespace

ImageCache::ImageCache(fs::path dir, ByteView key, std::uint64_t max_total_bytes)
    : dir_(std::move(dir)), key_(key), max_total_bytes_(max_total_bytes) {}

bool ImageCache::is_valid_name(std::string_view name) {
    return name.size() == kNameSize && std::all_of(name.begin(), name.end(), is_lower_hex);
}

std::optional<ImageCache::Entry> ImageCache::open_file(const fs::path& path,
                                                       std::string_view name) const {
    auto raw = read_whole_file(path);
    if (!raw)
        return std::nullopt;
    // Six bytes of magic and one of version, 7 in all, stand in clear, so a foreign file or
    // another version is turned away before decryption.
    const std::size_t header = kMagic.size() + 1;
    if (raw->size() < header || std::memcmp(raw->data(), kMagic.data(), kMagic.size()) != 0 ||
        (*raw)[kMagic.size()] != kVersion)
        return std::nullopt;
    auto plain = crypto::aead_open(key_.view(), ByteView(*raw).subspan(header));
    // The size check comes first, as the comparison reads 64 bytes. The sealed name must equal the
    // requested one, so a file renamed to another entry's name is rejected although its seal is
    // intact.
    if (!plain || plain->size() < kNameSize + 4 ||
        std::memcmp(plain->data(), name.data(), kNameSize) != 0)
        return std::nullopt;
    const auto count = get_le(*plain, kNameSize, 4);
    // With two accounts the image starts at 64 + 4 + 16 = 84. Both the count and this offset are
    // checked before an id is read, so a large count cannot lead the loop past the end.
    const std::size_t image_at = kNameSize + 4 + 8 * count;
    if (count > 1024 || plain->size() < image_at)
        return std::nullopt;
    Entry entry;
    for (std::size_t i = 0; i < count; ++i)
        entry.accounts.push_back(
            static_cast<std::int64_t>(get_le(*plain, kNameSize + 4 + 8 * i, 8)));
    entry.image.assign(plain->begin() + static_cast<std::ptrdiff_t>(image_at), plain->end());
    return entry;
}

StoreResult<void> ImageCache::put(std::string_view name, ByteView image,
                                  std::optional<std::int64_t> account_id) const {
    if (!is_valid_name(name))
        return std::unexpected(StoreError::config("图片缓存键非法"));
    if (auto made = create_private_dirs(dir_); !made)
        return std::unexpected(StoreError::io(made.error().message()));
    const fs::path path = dir_ / std::string(name);
    // An empty list stands for an account not known: such an entry stays
    // unknown, so that every purge removes it.
    std::vector<std::int64_t> accounts;
    // Without an account the old file is not consulted and the list stays empty.
    if (account_id) {
        auto old = open_file(path, name);
        // An old list of 3 and 7 stays as it is for account 7 and becomes 3, 7, 9 for account 9.
        // An old file that does not open counts as none, and an old empty list stays empty.
        if (!old)
            accounts = {*account_id};
        else if (!old->accounts.empty()) {
            accounts = std::move(old->accounts);
            if (std::find(accounts.begin(), accounts.end(), *account_id) == accounts.end())
                accounts.push_back(*account_id);
        }
    }

    Bytes plain;
    // The exact final size is reserved, so the buffer never grows; a reallocation would free a
    // copy of the plain image that the wipe below could not reach.
    plain.reserve(kNameSize + 4 + 8 * accounts.size() + image.size());
    plain.insert(plain.end(), name.begin(), name.end());
    put_u32(plain, static_cast<std::uint32_t>(accounts.size()));
    for (auto id : accounts)
        put_i64(plain, id);
    plain.insert(plain.end(), image.begin(), image.end());
    auto sealed = crypto::aead_seal(key_.view(), plain);
    // Wiped before the result is looked at, so a failed seal leaves no plain copy in this buffer
    // either.
    secure_zero(plain.data(), plain.size());
    if (!sealed)
        return std::unexpected(StoreError(sealed.error()));
    Bytes file(kMagic.begin(), kMagic.end());
    file.push_back(kVersion);
    file.insert(file.end(), sealed->begin(), sealed->end());

    // A name of its own per store: two stores of one address at once must
    // not write into the same temporary file.
    Bytes nonce(8);
    if (auto filled = crypto::fill_random(nonce); !filled)
        return std::unexpected(StoreError(filled.error()));
    // The leading dot and the .tmp ending are the pattern by which evict() finds leftovers; change
    // them together.
    const fs::path tmp = dir_ / concat({".", name, ".", hex_encode(nonce), ".tmp"});
    // No flush is asked for: a file damaged by a crash would fail to open, and get() would remove
    // it, so only a cached copy is lost.
    if (auto written = replace_file(path, file, tmp, {.flush = false}); !written)
        return std::unexpected(StoreError::io(written.error().message()));
    evict();
    return {};
}

std::optional<CachedImage> ImageCache::get(std::string_view name) const {
    if (!is_valid_name(name))
        return std::nullopt;
    const fs::path path = dir_ / std::string(name);
    auto entry = open_file(path, name);
    if (!entry) {
        // Damaged, sealed under another key or written in clear: never
        // served, and not left behind.
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::nullopt;
    }
    auto type = sniff_image_type(entry->image);
    // Unlike a file that does not open, one whose content is no recognised image type stays on
    // disk, and its time is not renewed.
    if (!type)
        return std::nullopt;
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return CachedImage{std::move(entry->image), std::string(*type)};
}

// An image shared by several accounts goes as soon as one of them is purged. A folder that does
// not exist ends the loop at once and answers 0.
std::size_t ImageCache::remove_account(std::int64_t account_id) const {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_valid_name(name))
            continue;
        auto entry = open_file(it->path(), name);
        // A file that does not open cannot tell whose it is, so it is dropped too.
        const bool drop = !entry || entry->accounts.empty() ||
                          std::find(entry->accounts.begin(), entry->accounts.end(), account_id) !=
                              entry->accounts.end();
        std::error_code ignored;
        if (drop && fs::remove(it->path(), ignored))
            ++removed;
    }
    return removed;
}

void ImageCache::evict() const {
    struct File {
        fs::path path;
        std::uint64_t size;
        fs::file_time_type used;
    };
    std::vector<File> files;
    std::uint64_t total = 0;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        const auto size = it->file_size(e);
        const auto used = it->last_write_time(e);
        if (e)
            continue;
        const std::string name = it->path().filename().string();
        // Temporaries are handled before the name check, which would skip them. A recent one may
        // belong to a store still under way and is left alone; none counts towards the total.
        if (name.starts_with('.') && name.ends_with(".tmp")) {
            if (now - used > kStaleTemporary)
                fs::remove(it->path(), e);
            continue;
        }
        if (!is_valid_name(name))
            continue;
        files.push_back({it->path(), size, used});
        total += size;
    }
    if (total <= max_total_bytes_)
        return;
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.used < b.used; });
    for (const auto& file : files) {
        if (total <= max_total_bytes_)
            break;
        std::error_code e;
        // The total falls only when a file really went, so a failed removal moves on to the next
        // oldest. With sizes 100, 80 and 60 from oldest to newest and a limit of 150, removing the
        // first brings 240 to 140 and the loop stops.
        if (fs::remove(file.path, e))
            total -= file.size;
    }
}

} // namespace orvan::store
