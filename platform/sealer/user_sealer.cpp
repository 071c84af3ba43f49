#include "platform/sealer/user_sealer.hpp"

#include "common/fs.hpp"
#include "common/hex.hpp"
#include "crypto/sodium_init.hpp"
#include "platform/random/random.hpp"
#include "platform/sealer/secret_service.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

namespace orvan::platform {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Blob: "OUSB", version 1, u32 LE description length, description (UTF-8),
// nonce, ciphertext, tag. The header is the associated data, so the stored
// description cannot be swapped either.
constexpr std::string_view kMagic = "OUSB";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kFixedHeader = 4 + 1 + 4;

std::string io_text(const std::filesystem::path& path, int err) {
    return "用户密钥文件不可用: " + path.string() + ": " + std::strerror(err);
}

std::expected<SecretBytes, std::string> new_key() {
    SecretBytes key(kKeySize);
    if (!random_bytes(key.span()))
        return std::unexpected(std::string("无法生成用户密钥: 随机源失败"));
    return key;
}

// Reads the key file: nullopt when it does not exist.
std::expected<std::optional<SecretBytes>, std::string>
read_key_file(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return std::nullopt;
        return std::unexpected(io_text(path, bytes.error().value()));
    }
    SecretBytes key(*bytes);
    secure_zero(bytes->data(), bytes->size());
    if (key.size() != kKeySize)
        return std::unexpected("用户密钥文件损坏: " + path.string());
    return std::optional<SecretBytes>(std::move(key));
}

// Writes a new key file without ever leaving a partial one under the final
// name: a flushed sibling is hard-linked into place, which fails if another
// process got there first; its key is then the one to use.
std::expected<SecretBytes, std::string> create_key_file(const std::filesystem::path& path,
                                                        SecretBytes key) {
    if (auto r = create_private_dirs(path.parent_path()); !r)
        return std::unexpected(io_text(path.parent_path(), r.error().value()));
    // A name of its own for every attempt: sealers made at once in one
    // process (or on machines sharing the home folder) must not truncate
    // and link each other's half-written key.
    std::array<std::uint8_t, 8> id{};
    if (!random_bytes(id))
        return std::unexpected(std::string("无法生成用户密钥: 随机源失败"));
    auto tmp = path;
    tmp += ".tmp." + hex_encode(id);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(io_text(tmp, errno));
    bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(io_text(tmp, err));
    }
    int linked = ::link(tmp.c_str(), path.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        if (err != EEXIST)
            return std::unexpected(io_text(path, err));
        auto theirs = read_key_file(path);
        if (!theirs)
            return std::unexpected(theirs.error());
        if (!*theirs)
            return std::unexpected(io_text(path, ENOENT));
        return std::move(**theirs);
    }
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return key;
}

// Whether the marker says the key was made in the Secret Service.
std::expected<bool, std::string> key_is_in_secret_service(const std::filesystem::path& marker) {
    if (marker.empty())
        return false;
    std::error_code ec;
    bool exists = std::filesystem::exists(marker, ec);
    if (ec)
        return std::unexpected(io_text(marker, ec.value()));
    return exists;
}

// Records that the key lives in the Secret Service. Best effort: the folder
// that cannot take this small file cannot take a new key file either, so a
// later start without the service still makes no second key silently.
void remember_secret_service(const std::filesystem::path& marker, const std::string& item) {
    if (marker.empty() || !create_private_dirs(marker.parent_path()))
        return;
    std::array<std::uint8_t, 8> id{};
    if (!random_bytes(id))
        return;
    auto tmp = marker;
    tmp += ".tmp." + hex_encode(id);
    std::string text = "The Orvan user key is kept in the Secret Service (item key=" + item +
                       "); without it nothing sealed for this user opens.\n";
    if (!replace_file(marker, as_bytes(text), tmp))
        ::unlink(tmp.c_str());
}

std::string secret_service_key_unavailable(secret_service::Lookup status,
                                           const std::filesystem::path& marker) {
    std::string what = status == secret_service::Lookup::Missing
                           ? "但其中找不到该密钥"
                           : "但 Secret Service 未应答（未运行、超时或已锁定）";
    return "用户密钥保存在 Secret Service 中，" + what +
           "；为免先前加密的数据无法打开，不新建密钥（记录见 " + marker.string() + "）";
}

} // namespace

std::filesystem::path secret_service_marker_file(const std::filesystem::path& key_file) {
    if (key_file.empty())
        return {};
    auto marker = key_file;
    marker += ".in-secret-service";
    return marker;
}

std::filesystem::path default_user_key_file() {
    // A relative value is not a base folder (the XDG rules say to ignore
    // it): it would put the key wherever the program happened to start, and
    // a start from elsewhere would make a new key that opens nothing.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::filesystem::path(config) / "orvan" / "user.key";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::filesystem::path(home) / ".config" / "orvan" / "user.key";
    return {};
}

std::expected<std::shared_ptr<UserSealer>, std::string>
UserSealer::create(const UserSealerOptions& options) {
    crypto::ensure_sodium();
    auto make = [](SecretBytes key, UserKeyBackend backend) {
        return std::shared_ptr<UserSealer>(new UserSealer(std::move(key), backend));
    };
    auto key_file = options.key_file.empty() ? default_user_key_file() : options.key_file;

    const auto marker = secret_service_marker_file(key_file);
    auto in_service = key_is_in_secret_service(marker);
    if (!in_service)
        return std::unexpected(in_service.error());

    secret_service::LookupResult found;
    if (options.try_secret_service)
        found =
            secret_service::lookup_key(options.secret_service_item, options.secret_service_timeout);
    if (found.status == secret_service::Lookup::Found) {
        // A key stored before the marker existed is recorded now.
        if (!*in_service)
            remember_secret_service(marker, options.secret_service_item);
        return make(std::move(found.key), UserKeyBackend::SecretService);
    }
    // The key was made in the Secret Service: without it, a new key would
    // open nothing sealed so far and be lost once the service answers again.
    if (*in_service)
        return std::unexpected(secret_service_key_unavailable(found.status, marker));
    bool service_answers = found.status == secret_service::Lookup::Missing;

    if (!key_file.empty()) {
        auto existing = read_key_file(key_file);
        if (!existing)
            return std::unexpected(existing.error());
        if (*existing)
            return make(std::move(**existing), UserKeyBackend::File);
    }

    auto key = new_key();
    if (!key)
        return std::unexpected(key.error());
    if (service_answers && secret_service::store_key(options.secret_service_item, key->view(),
                                                     options.secret_service_timeout)) {
        remember_secret_service(marker, options.secret_service_item);
        // Read back what is stored: if another process stored its key at the
        // same moment, both then use the same one.
        auto stored =
            secret_service::lookup_key(options.secret_service_item, options.secret_service_timeout);
        if (stored.status == secret_service::Lookup::Found)
            return make(std::move(stored.key), UserKeyBackend::SecretService);
        // A key is in the service now, but which one is unknown.
        return std::unexpected(secret_service_key_unavailable(stored.status, marker));
    }
    if (key_file.empty())
        return std::unexpected(std::string("无法确定用户密钥文件位置（HOME 未设置）"));
    auto created = create_key_file(key_file, std::move(*key));
    if (!created)
        return std::unexpected(created.error());
    return make(std::move(*created), UserKeyBackend::File);
}

std::expected<Bytes, std::string> UserSealer::protect(ByteView data,
                                                      std::string_view description) const {
    auto fail = [] { return std::unexpected(std::string(crypto::kProtectFailed)); };
    if (description.size() > UINT32_MAX ||
        data.size() >= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return fail();
    Bytes out;
    out.reserve(kFixedHeader + description.size() + kNonceSize + data.size() + kTagSize);
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    auto len = static_cast<std::uint32_t>(description.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), description.begin(), description.end());
    std::size_t header = out.size();
    out.resize(header + kNonceSize + data.size() + kTagSize);
    std::uint8_t* nonce = out.data() + header;
    if (!random_bytes({nonce, kNonceSize}))
        return fail();
    std::uint8_t* cipher = nonce + kNonceSize;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipher, cipher + data.size(), nullptr,
                                                        data.data(), data.size(), out.data(),
                                                        header, nullptr, nonce, key_.data());
    return out;
}

std::expected<SecretBytes, std::string> UserSealer::unprotect(ByteView blob) const {
    auto fail = [] { return std::unexpected(std::string(crypto::kUnprotectFailed)); };
    if (blob.size() < kFixedHeader ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) ||
        blob[4] != kVersion)
        return fail();
    std::uint32_t len = std::uint32_t{blob[5]} | std::uint32_t{blob[6]} << 8 |
                        std::uint32_t{blob[7]} << 16 | std::uint32_t{blob[8]} << 24;
    std::size_t rest = blob.size() - kFixedHeader;
    if (rest < len || rest - len < kNonceSize + kTagSize)
        return fail();
    std::size_t header = kFixedHeader + len;
    const std::uint8_t* nonce = blob.data() + header;
    const std::uint8_t* cipher = nonce + kNonceSize;
    std::size_t cipher_len = blob.size() - header - kNonceSize - kTagSize;
    SecretBytes out(cipher_len);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, cipher, cipher_len,
                                                            cipher + cipher_len, blob.data(),
                                                            header, nonce, key_.data()) != 0)
        return fail();
    return out;
}

} // namespace orvan::platform
