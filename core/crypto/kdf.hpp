#pragma once

#include "common/bytes.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"

#include <cstddef>
#include <cstdint>

namespace orvan::crypto {

// Argon2id cost parameters: memory in KiB, passes, lanes.
struct KdfParams {
    std::uint32_t m_cost = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t p_cost = 0;

    // What every new secrets file and master password is made with.
    static constexpr KdfParams creators() { return {65536, 3, 1}; }

    bool operator==(const KdfParams&) const = default;
};

inline constexpr std::size_t kKdfSaltSize = 16;
inline constexpr std::size_t kKekSize = 32;
// Parameters are read from "secrets.enc" as stored, and m_cost alone could ask
// for 4 TiB: a damaged or tampered file must not exhaust memory. 1 GiB is 16
// times what the program writes and the most that common "sensitive" presets
// ask for.
inline constexpr std::uint32_t kKdfMaxMemoryKiB = 1024 * 1024;
inline constexpr std::uint32_t kKdfMaxLanes = (1u << 24) - 1;
// The passes are read as stored too: t_cost 2^32 - 1 would keep the unlock
// busy for days. Memory times passes is the work; this allows 32 passes over
// the 1 GiB maximum (about half a minute), 170 times what the program writes.
inline constexpr std::uint64_t kKdfMaxWork = std::uint64_t{kKdfMaxMemoryKiB} * 32;

// Argon2id v1.3 of the password bytes (taken as given, never normalised) with a
// 16-byte salt, no secret and no associated data; 32 bytes out.
CryptoResult<SecretBytes> derive_kek(ByteView password, ByteView salt, const KdfParams& params);

} // namespace orvan::crypto
