/*
 * Judges an OpenPGP key by its own signatures: whether the primary key or a subkey is revoked or
 * expired, and which address it stands for. Revocation checks and the search for the current
 * self-signature pass each candidate through valid_key_signature. Expiry is read from a chosen
 * signature: primary_expired finds its own, subkey_expired takes the binding from the caller. The
 * clock comes in as `now` and nothing is cached.
 */
#include "crypto/pgp/validity.hpp"

#include "common/hex.hpp"

namespace orvan::crypto::pgp {

namespace {

// A signature by the primary key over the primary (and `uid` or `sub`).
bool valid_key_signature(const PublicKey& primary, const Signature& sig, const UserPacket* uid,
                         const PublicKey* sub) {
    // Signatures not issued by the primary are turned away before any hashing.
    if (!issued_by(sig, primary))
        return false;
    auto h = start_signature_hash(sig);
    if (!h)
        return false;
    // With both `uid` and `sub` null the hash covers the primary key alone, as for direct-key and
    // key revocation signatures.
    h->update(key_hash_data(primary, uid, sub));
    return verify_signature(primary, sig, *h).has_value();
}

// Reason codes of a revocation that leave earlier signatures standing.
constexpr std::uint8_t kReasonSuperseded = 1;
constexpr std::uint8_t kReasonRetired = 3;

// A tie goes to the later one in the list, and a signature without a time counts as 0, so it loses
// to a dated one.
bool newer(const Signature& sig, const Signature* than) {
    return !than || sig.created.value_or(0) >= than->created.value_or(0);
}

} // namespace

// Reason and date play no part here, unlike in primary_revoked_for.
bool primary_revoked(const TransferableKey& key) {
    const auto& primary = key.primary.pub;
    for (const auto& sig : key.direct_sigs)
        if (sig.type == kSigKeyRevocation && valid_key_signature(primary, sig, nullptr, nullptr))
            return true;
    return false;
}

bool primary_revoked_for(const TransferableKey& key, std::optional<std::uint32_t> made) {
    const auto& primary = key.primary.pub;
    for (const auto& sig : key.direct_sigs)
        if (sig.type == kSigKeyRevocation && revocation_voids(sig, made) &&
            valid_key_signature(primary, sig, nullptr, nullptr))
            return true;
    return false;
}

// With a soft revocation created at 1000, a signature made at 999 stands and one made at 1000 is
// voided. If either time is missing, the signature is voided too.
bool revocation_voids(const Signature& revocation, std::optional<std::uint32_t> made) {
    const bool soft =
        revocation.revocation_reason && (*revocation.revocation_reason == kReasonSuperseded ||
                                         *revocation.revocation_reason == kReasonRetired);
    return !soft || !made || !revocation.created || *made >= *revocation.created;
}

// The result points into `key`, so it must not outlive it. A candidate becomes `best` after it
// verifies, so a forged newer one cannot displace a valid older one.
const Signature* current_self_signature(const TransferableKey& key) {
    const auto& primary = key.primary.pub;
    const Signature* best = nullptr;
    for (const auto& sig : key.direct_sigs)
        if (sig.type == kSigDirectKey && newer(sig, best) &&
            valid_key_signature(primary, sig, nullptr, nullptr))
            best = &sig;
    // `best` carries over from the direct-key loop, so a certification with the same time as a
    // direct-key signature wins.
    for (const auto& user : key.users)
        if (user.tag == kUserId)
            for (const auto& sig : user.sigs)
                if (sig.type >= kSigCertGeneric && sig.type <= kSigCertPositive &&
                    newer(sig, best) && valid_key_signature(primary, sig, &user, nullptr))
                    best = &sig;
    return best;
}

bool primary_expired(const TransferableKey& key, std::uint32_t now) {
    const Signature* self = current_self_signature(key);
    // The expiry counts seconds from the key's creation, and 0 means none. The sum needs 64 bits:
    // 4000000000 + 400000000 would wrap to 105032704 and look long past.
    return self && self->key_expiry && *self->key_expiry != 0 &&
           std::uint64_t(key.primary.pub.created) + *self->key_expiry <= now;
}

const Signature* current_binding(const PublicKey& primary, const Subkey& sub) {
    const Signature* best = nullptr;
    for (const auto& sig : sub.sigs)
        if (sig.type == kSigSubkeyBinding && issued_by(sig, primary) && newer(sig, best))
            best = &sig;
    return best;
}

bool subkey_revoked(const PublicKey& primary, const Subkey& sub) {
    for (const auto& sig : sub.sigs)
        if (sig.type == kSigSubkeyRevocation &&
            valid_key_signature(primary, sig, nullptr, &sub.key.pub))
            return true;
    return false;
}

bool subkey_revoked_for(const PublicKey& primary, const Subkey& sub,
                        std::optional<std::uint32_t> made) {
    for (const auto& sig : sub.sigs)
        if (sig.type == kSigSubkeyRevocation && revocation_voids(sig, made) &&
            valid_key_signature(primary, sig, nullptr, &sub.key.pub))
            return true;
    return false;
}

// Counts from the subkey's creation, not the binding's: created at 1000 with expiry 500, it is
// usable at 1499 and expired at 1500.
bool subkey_expired(const Subkey& sub, const Signature& binding, std::uint32_t now) {
    return binding.key_expiry && *binding.key_expiry != 0 &&
           std::uint64_t(sub.key.pub.created) + *binding.key_expiry <= now;
}

std::string key_address(const TransferableKey& key) {
    for (const auto& user : key.users) {
        if (user.tag != kUserId)
            continue;
        std::string id(user.body.begin(), user.body.end());
        auto open = id.rfind('<');
        auto close = id.rfind('>');
        // In "Ann <ann>" the brackets are at 4 and 8, giving the 3 characters from 5. Brackets in
        // the wrong order give the whole ID.
        if (open != std::string::npos && close != std::string::npos && open < close)
            return id.substr(open + 1, close - open - 1);
        return id;
    }
    return hex_encode(key.primary.pub.fingerprint());
}

} // namespace orvan::crypto::pgp
