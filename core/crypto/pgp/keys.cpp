/*
 * Makes new key pairs and turns armored key text into parsed keys with a fingerprint, or back into
 * armor. Generation runs make_key_material, then self_sign, then serialises the one signed key
 * twice, as public and as secret armor. Reading goes through read_key_block for both kinds; public
 * keys must then pass verify_self_signatures. The inner helpers report a Fault, which the public
 * functions turn into a CryptoError whose prefix names the stage that failed.
 */
#include "crypto/pgp/keys.hpp"

#include "common/hex.hpp"
#include "common/time.hpp"
#include "crypto/pgp/armor.hpp"
#include "crypto/pgp/text.hpp"
#include "crypto/sodium_init.hpp"

namespace orvan::crypto {

using namespace pgp;

namespace {

CryptoError pgp_error(std::string_view prefix, const Fault& fault) {
    return CryptoError::pgp(std::string(prefix) + fault.text);
}

constexpr std::string_view kPublicKeyParse = "公钥解析: ";
constexpr std::string_view kPublicKeySelfSig = "公钥自签验证: ";
constexpr std::string_view kSecretKeyParse = "私钥解析: ";

// Matches whole armor labels, and serves only to give these formats a clearer error than the
// general "unexpected armor block type".
bool is_foreign_key_format(std::string_view type) {
    return type == "RSA PRIVATE KEY" || type == "RSA PUBLIC KEY" || type == "PRIVATE KEY" ||
           type == "ENCRYPTED PRIVATE KEY" || type == "PUBLIC KEY" ||
           type == "OPENSSH PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "DSA PRIVATE KEY";
}

Result<TransferableKey> read_key_block(std::string_view text, bool secret) {
    auto trimmed = trim_unicode_space(text);
    auto type = armor_type(trimmed);
    if (!type)
        return fail("no armor header line found");
    if (is_foreign_key_format(*type))
        return fail("unsupported key format: " + *type + " (PKCS #1, PKCS #8 or OpenSSH)");
    const char* wanted = secret ? "PGP PRIVATE KEY BLOCK" : "PGP PUBLIC KEY BLOCK";
    // The generic "PGP ARMORED FILE" label passes for either kind, so there it is left to
    // read_first_key to judge the packets against `secret`.
    if (*type != wanted && *type != "PGP ARMORED FILE")
        return fail("unexpected armor block type: " + *type);
    auto block = TRY(dearmor(trimmed));
    auto packets = TRY(read_packets(block.data));
    return read_first_key(packets, secret);
}

std::uint32_t now_seconds() {
    // Rounds down to whole seconds, so 1999 ms gives 1; a clock at or before the epoch gives 0
    // rather than a wrapped unsigned value.
    auto ms = now_unix_ms();
    return ms > 0 ? std::uint32_t(ms / 1000) : 0;
}

Subpacket created_sub(std::uint32_t t) {
    Bytes data;
    put_u32(data, t);
    return {kSubCreated, data};
}

// Key packets of a new pair, still without signatures.
struct NewKeys {
    KeyPacket primary;
    KeyPacket subkey;
};

// Draws two independent 32-byte secrets and wraps each in a version 4 key packet. Both packets
// carry the same creation time and are protected with the same passphrase, which self_sign needs
// again to unlock the primary.
Result<NewKeys> make_key_material(std::string_view passphrase, std::uint32_t created) {
    SecretBytes seed(32), x_secret(32);
    TRY_VOID(random_fill(seed.span()));
    TRY_VOID(random_fill(x_secret.span()));
    // Clamped as X25519 uses it, so the stored scalar is the one in effect.
    x_secret.data()[0] &= 248;
    // Byte 31 is the top of the little-endian scalar: a random 0x85 becomes 0x05 here and 0x45 on
    // the next line, leaving bit 255 clear and bit 254 set.
    x_secret.data()[31] &= 127;
    x_secret.data()[31] |= 64;

    NewKeys keys;
    auto make = [&](KeyPacket& kp, int algo, const Bytes& pub,
                    const SecretBytes& secret) -> Result<void> {
        // Version octet, four octets of time, algorithm octet, then the raw public key: 38 octets
        // for a 32-byte key. Reading it back with parse_public_body fills the fields the same way
        // as for a key read from a packet.
        Bytes body{4};
        put_u32(body, created);
        body.push_back(std::uint8_t(algo));
        put(body, pub);
        kp.pub = TRY(parse_public_body(body));
        kp.secret_part = TRY(protect_secret(secret.view(), passphrase));
        kp.has_secret = true;
        return {};
    };
    TRY_VOID(make(keys.primary, kEd25519, ed25519_public(seed), seed));
    TRY_VOID(make(keys.subkey, kX25519, x25519_public(x_secret), x_secret));
    return keys;
}

Result<TransferableKey> self_sign(NewKeys keys, const std::string& user_id,
                                  std::string_view passphrase, std::uint32_t created) {
    auto fields = TRY(unlock_secret(keys.primary, passphrase));
    // A reference into `keys`, used by both signatures below, so keys.primary may be moved away
    // only after the second one is made.
    const auto& primary = keys.primary.pub;
    Subpacket issuer_id{kSubIssuerKeyId, primary.key_id()};

    TransferableKey key;
    key.secret = true;
    UserPacket uid{kUserId, to_bytes(user_id), {}};
    {
        // Key flags 0x03 are certify (0x01) plus sign (0x02). The issuer fingerprint and creation
        // time go in the hashed area, which the signature covers; the key id goes in the unhashed
        // one.
        auto body = TRY(make_signature(keys.primary, fields, kSigCertPositive, kSha256,
                                       {issuer_fingerprint_subpacket(primary),
                                        created_sub(created),
                                        {kSubKeyFlags, {0x03}},
                                        {kSubPrimaryUserId, {1}}},
                                       {issuer_id}, key_hash_data(primary, &uid, nullptr)));
        uid.sigs.push_back(TRY(parse_signature(body)));
    }
    // The subkey moves into `sub` first, so the binding has to hash sub.key.pub and not the
    // emptied keys.subkey.
    Subkey sub{kSecretSubkey, std::move(keys.subkey), {}};
    {
        // Flags 0x0C are encrypt communications (0x04) plus encrypt storage (0x08). With no
        // signing flag, the binding carries no back-signature.
        auto body = TRY(make_signature(
            keys.primary, fields, kSigSubkeyBinding, kSha256,
            {issuer_fingerprint_subpacket(primary), created_sub(created), {kSubKeyFlags, {0x0C}}},
            {issuer_id}, key_hash_data(primary, nullptr, &sub.key.pub)));
        sub.sigs.push_back(TRY(parse_signature(body)));
    }
    key.primary = std::move(keys.primary);
    key.users.push_back(std::move(uid));
    key.subkeys.push_back(std::move(sub));
    return key;
}

} // namespace

std::string pgp::fingerprint_text(const PublicKey& key) {
    return hex_encode(key.fingerprint());
}

CryptoResult<GeneratedKeyPair> generate_keypair(std::string_view address,
                                                std::string_view display_name,
                                                std::string_view passphrase) {
    ensure_sodium();
    auto name = trim_unicode_space(display_name);
    std::string user_id =
        name.empty() ? std::string(address) : std::string(name) + " <" + std::string(address) + ">";
    // Read once, so that both key packets and both self-signatures carry the same time.
    const std::uint32_t created = now_seconds();

    auto keys = make_key_material(passphrase, created);
    if (!keys)
        return std::unexpected(pgp_error("密钥生成: ", keys.error()));
    auto key = self_sign(std::move(*keys), user_id, passphrase, created);
    if (!key)
        return std::unexpected(pgp_error("私钥自签: ", key.error()));

    GeneratedKeyPair pair;
    pair.public_armored = armor("PGP PUBLIC KEY BLOCK", serialize_key(*key, true));
    pair.secret_armored = armor("PGP PRIVATE KEY BLOCK", serialize_key(*key, false));
    pair.fingerprint = fingerprint_text(key->primary.pub);
    return pair;
}

CryptoResult<ParsedPublicKey> parse_public_key(std::string_view armored) {
    ensure_sodium();
    auto key = read_key_block(armored, false);
    if (!key)
        return std::unexpected(pgp_error(kPublicKeyParse, key.error()));
    if (auto ok = verify_self_signatures(*key); !ok)
        return std::unexpected(pgp_error(kPublicKeySelfSig, ok.error()));
    // Taken before the key is moved into the result.
    auto fp = fingerprint_text(key->primary.pub);
    return ParsedPublicKey{std::move(*key), std::move(fp)};
}

CryptoResult<ImportedPublicKey> import_public_key(std::string_view armored) {
    auto parsed = TRY(parse_public_key(armored));
    // Only what was parsed is written, so further keys in the same block are dropped.
    return ImportedPublicKey{armor("PGP PUBLIC KEY BLOCK", serialize_key(parsed.key, true)),
                             std::move(parsed.fingerprint)};
}

CryptoResult<ParsedSecretKey> parse_secret_key(std::string_view armored) {
    ensure_sodium();
    auto key = read_key_block(armored, true);
    if (!key)
        return std::unexpected(pgp_error(kSecretKeyParse, key.error()));
    auto fp = fingerprint_text(key->primary.pub);
    return ParsedSecretKey{std::move(*key), std::move(fp)};
}

CryptoResult<bool> secret_key_is_protected(std::string_view armored) {
    auto parsed = TRY(parse_secret_key(armored));
    // Looks at the primary alone: a protected subkey does not change the answer, and a primary
    // with an empty secret part counts as unprotected.
    return parsed.key.primary.s2k_usage() != 0;
}

CryptoResult<std::string> unprotected_secret_key(std::string_view armored,
                                                 std::string_view passphrase) {
    auto parsed = TRY(parse_secret_key(armored));
    auto clear = [passphrase](KeyPacket& packet) -> Result<void> {
        // Packets without secret material stay as they are. The version test comes before
        // unlocking because protect_secret builds the version 4 layout only.
        if (!packet.has_secret)
            return {};
        if (packet.pub.version != 4)
            return fail("not a version 4 key");
        auto fields = TRY(unlock_secret(packet, passphrase));
        packet.secret_part = TRY(protect_secret(fields.view(), ""));
        return {};
    };
    if (auto done = clear(parsed.key.primary); !done)
        return std::unexpected(pgp_error(kSecretKeyParse, done.error()));
    // The one passphrase must open every subkey that has a secret. The first failure ends the call
    // with an error, so a key with only some parts unlocked is never returned.
    for (auto& sub : parsed.key.subkeys)
        if (auto done = clear(sub.key); !done)
            return std::unexpected(pgp_error(kSecretKeyParse, done.error()));
    // The existing signatures are written back unchanged: key signatures hash only public key
    // data, which this function does not touch.
    return armor("PGP PRIVATE KEY BLOCK", serialize_key(parsed.key, false));
}

} // namespace orvan::crypto
