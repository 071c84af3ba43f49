#pragma once

#include "crypto/pgp/key.hpp"

#include <optional>
#include <string>

// Whether a key and its subkeys may be used now: revocations and expiry as
// the key's own valid signatures state them. Signatures that do not verify
// under the primary key are ignored, so no one can revoke or expire another
// person's key by appending a packet to it.
namespace orvan::crypto::pgp {

// The primary key carries a valid key revocation signature.
bool primary_revoked(const TransferableKey& key);

// A valid key revocation voids a signature the primary key made at `made`
// (seconds since 1970; none when the signature does not say): see
// revocation_voids.
bool primary_revoked_for(const TransferableKey& key, std::optional<std::uint32_t> made);

// The primary key's current self-signature (the newest valid direct-key
// signature or user ID self-certification); nullptr when there is none.
const Signature* current_self_signature(const TransferableKey& key);

// The primary key has expired by `now` (seconds since 1970).
bool primary_expired(const TransferableKey& key, std::uint32_t now);

// The subkey's binding in effect: the newest one made by the primary.
const Signature* current_binding(const PublicKey& primary, const Subkey& sub);

// The subkey carries a valid subkey revocation signature.
bool subkey_revoked(const PublicKey& primary, const Subkey& sub);

// A valid subkey revocation voids a signature the subkey made at `made`.
bool subkey_revoked_for(const PublicKey& primary, const Subkey& sub,
                        std::optional<std::uint32_t> made);

// Whether `revocation` voids a signature made at `made`. A key retired or
// superseded (a soft revocation) still stands behind what it signed before
// the revocation; a revocation for any other reason, or for none given, says
// the key may be in other hands, and voids every signature it made.
bool revocation_voids(const Signature& revocation, std::optional<std::uint32_t> made);

// The subkey has expired by `now` under its current binding.
bool subkey_expired(const Subkey& sub, const Signature& binding, std::uint32_t now);

// The address the key is for: the part between "<" and ">" of its first user
// ID, the whole user ID when it has none, the fingerprint text without one.
std::string key_address(const TransferableKey& key);

} // namespace orvan::crypto::pgp
