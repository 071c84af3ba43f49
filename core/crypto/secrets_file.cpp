/*
 * Converts between the bytes of "secrets.enc" and SecretsFile, and makes or unwraps the data key
 * inside it. The layout is magic, version, three KDF costs, salt, wrap kind, nonce, wrapped key
 * and a counted list of name and value pairs, with lengths and numbers as little-endian 32-bit
 * values. parse_secrets_file and encode_secrets_file must walk these fields in the same order.
 * Reading goes through Cursor, which bounds each field. Writing encodes the whole file in memory
 * first and then replaces the old one.
 */
#include "crypto/secrets_file.hpp"

#include "common/fs.hpp"
#include "common/try.hpp"
#include "crypto/aead.hpp"
#include "crypto/random.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace orvan::crypto {

namespace {

constexpr std::string_view kMagic = "ORSEC1";
constexpr std::uint8_t kVersion = 1;

CryptoError truncated() {
    return CryptoError::format("secrets.enc 截断");
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t b = s[i];
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Lead bytes 0xC0 and 0xC1 could only start overlong forms and are refused by the
            // range above, so two-byte sequences need no check on the decoded value.
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        // Guards the reads of s[i + k] below against a sequence cut off at the end of the text.
        if (s.size() - i < len)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Refuses what the lead byte lets through: E0 80 80 decodes to 0 (overlong), ED A0 80 to
        // 0xD800 (a surrogate), F4 90 80 80 to 0x110000 (too high).
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// Reads fields front to back; every read checks that enough bytes remain.
class Cursor {
public:
    explicit Cursor(ByteView data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }

    // Returns a view into the input, not a copy, so the input must outlive it. A failed read
    // leaves the position where it was.
    CryptoResult<ByteView> take(std::size_t n) {
        // pos_ never passes the size, so this subtraction cannot wrap, whereas pos_ + n could for
        // a huge n.
        if (data_.size() - pos_ < n)
            return std::unexpected(truncated());
        ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    CryptoResult<std::uint8_t> u8() {
        auto b = TRY(take(1));
        return b[0];
    }
    CryptoResult<std::uint32_t> u32() {
        auto b = TRY(take(4));
        // Lowest byte first, whatever the host's byte order: 2C 01 00 00 reads as 300.
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    }
    template <std::size_t N> CryptoResult<void> fill(std::array<std::uint8_t, N>& out) {
        auto b = TRY(take(N));
        std::copy(b.begin(), b.end(), out.begin());
        return {};
    }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Refuses a size that 32 bits cannot hold, since a truncated length would make the reader lose its
// place in the fields that follow.
CryptoResult<void> put_length(Bytes& out, std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(CryptoError::format("secrets.enc 字段长度超出 32 位"));
    put_u32(out, static_cast<std::uint32_t>(n));
    return {};
}

} // namespace

CryptoResult<SecretsFile> parse_secrets_file(ByteView bytes) {
    // The magic is six bytes, and std::equal below reads all of them from `bytes` without a bound
    // of its own.
    if (bytes.size() <= 5)
        return std::unexpected(truncated());
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        return std::unexpected(CryptoError::format("secrets.enc 魔数不符"));
    Cursor c(bytes);
    (void)TRY(c.take(kMagic.size()));
    // Checked before the other fields, whose layout is known for this version alone.
    auto version = TRY(c.u8());
    if (version != kVersion)
        return std::unexpected(
            CryptoError::format("secrets.enc 版本不支持: " + std::to_string(version)));

    SecretsFile f;
    // The costs are taken as they stand; no range is checked here, so an extreme value surfaces
    // when the key is derived.
    f.kdf.m_cost = TRY(c.u32());
    f.kdf.t_cost = TRY(c.u32());
    f.kdf.p_cost = TRY(c.u32());
    TRY_VOID(c.fill(f.salt));
    auto kind = TRY(c.u8());
    // Must precede the cast, so that wrap_kind holds one of the two named values.
    if (kind > 1)
        return std::unexpected(CryptoError::format("未知 wrap_kind: " + std::to_string(kind)));
    f.wrap_kind = static_cast<WrapKind>(kind);
    TRY_VOID(c.fill(f.nonce));
    auto wrapped_len = TRY(c.u32());
    // A length larger than the rest of the file fails here, before any memory is allocated for it.
    auto wrapped = TRY(c.take(wrapped_len));
    f.wrapped.assign(wrapped.begin(), wrapped.end());

    // The count is not trusted: nothing is reserved for it, and a count the
    // remaining bytes cannot hold ends in a short read.
    auto count = TRY(c.u32());
    for (std::uint32_t i = 0; i < count; ++i) {
        auto name_len = TRY(c.u32());
        auto name = TRY(c.take(name_len));
        // Names are checked as strict UTF-8, while the sealed values may hold any bytes.
        if (!is_valid_utf8(name))
            return std::unexpected(CryptoError::format("cred_ref 非 UTF-8"));
        auto value_len = TRY(c.u32());
        auto value = TRY(c.take(value_len));
        // A repeated name: the later entry wins.
        f.entries.insert_or_assign(std::string(as_text(name)), Bytes(value.begin(), value.end()));
    }
    // The writer never leaves anything after the last entry: such bytes mean
    // the file was damaged or pieced together, and must not pass as whole.
    if (c.remaining() != 0)
        return std::unexpected(CryptoError::format("secrets.enc 末尾有多余字节"));
    return f;
}

CryptoResult<SecretsFile> read_secrets_file(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes)
        return std::unexpected(CryptoError::io(bytes.error().message()));
    return parse_secrets_file(*bytes);
}

// The map's order makes the result the same for equal contents. An entry with a 6-byte name and a
// 42-byte value takes 4 + 6 + 4 + 42 = 56 bytes.
CryptoResult<Bytes> encode_secrets_file(const SecretsFile& f) {
    Bytes out;
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    put_u32(out, f.kdf.m_cost);
    put_u32(out, f.kdf.t_cost);
    put_u32(out, f.kdf.p_cost);
    out.insert(out.end(), f.salt.begin(), f.salt.end());
    out.push_back(static_cast<std::uint8_t>(f.wrap_kind));
    out.insert(out.end(), f.nonce.begin(), f.nonce.end());
    TRY_VOID(put_length(out, f.wrapped.size()));
    out.insert(out.end(), f.wrapped.begin(), f.wrapped.end());
    TRY_VOID(put_length(out, f.entries.size()));
    for (const auto& [name, value] : f.entries) {
        TRY_VOID(put_length(out, name.size()));
        out.insert(out.end(), name.begin(), name.end());
        TRY_VOID(put_length(out, value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

CryptoResult<void> write_secrets_file(const SecretsFile& file, const std::filesystem::path& path) {
    // Encoding finishes before the disk is touched, so an encoding error leaves the old file in
    // place.
    auto bytes = TRY(encode_secrets_file(file));
    if (path.has_parent_path()) {
        if (auto r = create_private_dirs(path.parent_path()); !r)
            return std::unexpected(CryptoError::io(r.error().message()));
    }
    auto tmp = path;
    // Replaces "enc" by "enc.tmp", so "secrets.enc" becomes "secrets.enc.tmp" in the same folder,
    // where it can be renamed over the target.
    tmp.replace_extension("enc.tmp");
    if (auto r = orvan::replace_file(path, bytes, tmp); !r)
        return std::unexpected(CryptoError::io(r.error().message()));
    return {};
}

CryptoResult<PortableSecrets> new_portable_secrets(ByteView db_key, ByteView password,
                                                   const KdfParams& params) {
    SecretsFile f;
    TRY_VOID(fill_random(f.salt));
    // The salt must be filled by now: the key depends on it, and the file has to carry the very
    // same salt for a later opening.
    auto kek = TRY(derive_kek(password, f.salt, params));
    auto sealed = TRY(aead_seal(kek.view(), db_key));
    // aead_seal puts the nonce first, and the file stores it in a field of its own. A 32-byte key
    // seals to 72 bytes: 24 go to the nonce, 48 (ciphertext and tag) to `wrapped`.
    std::copy_n(sealed.begin(), f.nonce.size(), f.nonce.begin());
    f.wrapped.assign(sealed.begin() + static_cast<std::ptrdiff_t>(f.nonce.size()), sealed.end());
    f.wrap_kind = WrapKind::Kek;
    f.kdf = params;
    return PortableSecrets{std::move(f), std::move(kek)};
}

// The blob is already sealed by the caller, so no key is derived and `params` are merely recorded.
CryptoResult<SecretsFile> new_dpapi_secrets(ByteView protected_blob, const KdfParams& params) {
    SecretsFile f;
    TRY_VOID(fill_random(f.salt));
    TRY_VOID(fill_random(f.nonce));
    f.wrapped.assign(protected_blob.begin(), protected_blob.end());
    f.wrap_kind = WrapKind::Dpapi;
    f.kdf = params;
    return f;
}

CryptoResult<SecretBytes> unwrap_data_key(const SecretsFile& file, ByteView kek) {
    // A blob sealed for the user is not in the nonce-and-ciphertext form that the code below
    // rebuilds.
    if (file.wrap_kind != WrapKind::Kek)
        return std::unexpected(CryptoError::format("wrap_kind 非 Kek"));
    Bytes sealed;
    sealed.reserve(file.nonce.size() + file.wrapped.size());
    // Puts the nonce back in front, undoing the split in new_portable_secrets. A wrong key or
    // altered bytes then fail the AEAD check.
    sealed.insert(sealed.end(), file.nonce.begin(), file.nonce.end());
    sealed.insert(sealed.end(), file.wrapped.begin(), file.wrapped.end());
    return aead_open_secret(kek, sealed);
}

} // namespace orvan::crypto
