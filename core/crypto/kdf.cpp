/*
 * Derives a key from a password with Argon2id. Cost parameters are checked first, then the salt
 * and password lengths, and only then does the library allocate memory and run. Each refusal or
 * library failure comes back as a Kdf error that says why.
 */
#include "crypto/kdf.hpp"

#include "common/try.hpp"

#include <argon2.h>
#include <limits>
#include <string>

namespace orvan::crypto {

namespace {

CryptoResult<void> check_params(const KdfParams& p) {
    auto refuse = [](std::string why) { return std::unexpected(CryptoError::kdf(std::move(why))); };
    if (p.t_cost < 1)
        return refuse("参数非法: t_cost 须至少为 1");
    if (p.p_cost < 1 || p.p_cost > kKdfMaxLanes)
        return refuse("参数非法: p_cost 须在 1 到 16777215 之间，实际为 " +
                      std::to_string(p.p_cost));
    // Each lane needs at least 8 KiB, so p_cost 4 requires an m_cost of 32 or more.
    if (p.m_cost < 8 || std::uint64_t{p.m_cost} < std::uint64_t{8} * p.p_cost)
        return refuse("参数非法: m_cost 须至少为 8 且不小于 8 × p_cost，实际为 " +
                      std::to_string(p.m_cost));
    if (p.m_cost > kKdfMaxMemoryKiB)
        return refuse("参数非法: m_cost 超过上限 " + std::to_string(kKdfMaxMemoryKiB) +
                      " KiB，实际为 " + std::to_string(p.m_cost));
    // Multiplied in 64 bits because 1048576 × 4096 is 2^32 and would wrap to 0 in 32. At m_cost
    // 65536 the limit allows 512 passes.
    if (std::uint64_t{p.m_cost} * p.t_cost > kKdfMaxWork)
        return refuse("参数非法: m_cost × t_cost 超过上限 " + std::to_string(kKdfMaxWork) +
                      "，实际为 " + std::to_string(p.m_cost) + " × " + std::to_string(p.t_cost));
    return {};
}

} // namespace

CryptoResult<SecretBytes> derive_kek(ByteView password, ByteView salt, const KdfParams& params) {
    TRY_VOID(check_params(params));
    if (salt.size() != kKdfSaltSize)
        return std::unexpected(
            CryptoError::kdf("salt 长度须为 16 字节，实际为 " + std::to_string(salt.size())));
    // pwdlen is a 32-bit field, so the cast below would silently cut a longer length.
    if (password.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(CryptoError::kdf("口令过长"));

    SecretBytes out(kKekSize);
    // Zeroed so that the secret, associated data and allocator callbacks stay unset.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // argon2 never writes through these without ARGON2_FLAG_CLEAR_PASSWORD.
    ctx.pwd = password.empty() ? nullptr : const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost;
    ctx.lanes = params.p_cost;
    // Lanes fix the result; threads only the speed. One thread keeps a file
    // with many lanes from spawning as many threads.
    ctx.threads = 1;
    // The version and Argon2id both shape the result; changing either gives a different key for
    // the same password.
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK)
        return std::unexpected(
            CryptoError::kdf(std::string("派生失败: ") + argon2_error_message(rc)));
    return out;
}

} // namespace orvan::crypto
