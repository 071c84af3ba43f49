#include "common/time.hpp"
#include "crypto/pgp/armor.hpp"
#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/message.hpp"
#include "crypto/pgp/session.hpp"
#include "crypto/pgp/text.hpp"
#include "crypto/pgp/validity.hpp"

namespace orvan::crypto {

using namespace pgp;

namespace {

CryptoError pgp_error(std::string_view prefix, const Fault& fault) {
    return CryptoError::pgp(std::string(prefix) + fault.text);
}

std::uint32_t now_seconds() {
    auto ms = now_unix_ms();
    return ms > 0 ? std::uint32_t(ms / 1000) : 0;
}

// A subkey fit to encrypt to now: not revoked, not expired, and not limited
// by its key flags to other uses.
bool usable_for_encryption(const PublicKey& primary, const Subkey& sub, std::uint32_t now) {
    const Signature* binding = current_binding(primary, sub);
    if (!binding)
        return false;
    if (binding->key_flags && !(*binding->key_flags & 0x0C))
        return false;
    return !subkey_expired(sub, *binding, now) && !subkey_revoked(primary, sub);
}

// A subkey fit to sign with now: its current binding allows signing and
// carries the subkey's back-signature, and it is neither expired nor revoked.
bool usable_for_signing(const PublicKey& primary, const Subkey& sub, std::uint32_t now) {
    const Signature* binding = current_binding(primary, sub);
    return binding && binding_allows_signing(primary, sub, *binding) &&
           !subkey_expired(sub, *binding, now) && !subkey_revoked(primary, sub);
}

// The key that signs for `key`. Signatures by a primary key whose flags
// withhold signing are refused by other implementations, so such a key signs
// with its newest subkey fit to sign; a primary without key flags, or without
// such a subkey, signs itself as it always has.
const KeyPacket& signing_key(const TransferableKey& key, std::uint32_t now) {
    const Signature* self = current_self_signature(key);
    auto flags = self ? self->key_flags : std::nullopt;
    if (!flags || (*flags & 0x02))
        return key.primary;
    const Subkey* chosen = nullptr;
    for (const auto& sub : key.subkeys)
        if ((!chosen || sub.key.pub.created >= chosen->key.pub.created) &&
            usable_for_signing(key.primary.pub, sub, now))
            chosen = &sub;
    return chosen ? chosen->key : key.primary;
}

CryptoError unusable_recipient(const TransferableKey& key, std::string_view why) {
    return CryptoError::pgp("收件人 " + key_address(key) + " 的" + std::string(why) +
                            "，不能用于加密");
}

CryptoResult<PublicKey> choose_encryption_key(const ParsedPublicKey& parsed, std::size_t position,
                                              std::uint32_t now) {
    const auto& key = parsed.key;
    const auto& primary = key.primary.pub;
    // Whoever holds a revoked or expired key has said it must no longer be
    // used: a message to it could be read by whoever took the key over.
    if (primary_revoked(key))
        return std::unexpected(unusable_recipient(key, "公钥已吊销"));
    if (primary_expired(key, now))
        return std::unexpected(unusable_recipient(key, "公钥已过期"));
    const Subkey* fallback = nullptr;
    bool capable = false;
    for (const auto& sub : key.subkeys) {
        if (!sub.key.pub.is_encryption_kind())
            continue;
        capable = true;
        if (usable_for_encryption(primary, sub, now))
            return sub.key.pub;
        // A subkey whose flags name other uses is still taken when nothing
        // better is there, as it always was; a revoked or expired one never.
        const Signature* binding = current_binding(primary, sub);
        if (!fallback && binding && !subkey_expired(sub, *binding, now) &&
            !subkey_revoked(primary, sub))
            fallback = &sub;
    }
    if (fallback)
        return fallback->key.pub;
    if (capable)
        return std::unexpected(unusable_recipient(key, "加密子键均已吊销或过期"));
    if (primary.is_encryption_kind())
        return std::unexpected(CryptoError::pgp(
            "RSA_ONLY：收件人 #" + std::to_string(position) +
            " 仅有可加密主键（多收件人会话不支持混合键型，请按子键导出或单独发送）"));
    return std::unexpected(CryptoError::pgp("密钥无加密能力（无 RSA/ECDH/X25519 加密子键）"));
}

Bytes literal_body(std::string_view text, std::uint32_t now) {
    constexpr std::string_view kName = "message.txt";
    Bytes body{'u', std::uint8_t(kName.size())};
    put(body, kName);
    put_u32(body, now);
    put(body, to_crlf(text));
    return body;
}

// One-pass signature, literal, signature.
Result<Bytes> signed_sequence(const ParsedSecretKey& own, std::string_view passphrase,
                              const Bytes& literal, std::size_t data_offset, std::uint32_t now) {
    const auto& signer = signing_key(own.key, now);
    auto fields = TRY(unlock_secret(signer, passphrase));
    Bytes created;
    put_u32(created, now);
    auto sig_body = TRY(make_signature(
        signer, fields, kSigText, kSha256,
        {issuer_fingerprint_subpacket(signer.pub), {kSubCreated, created}},
        {{kSubIssuerKeyId, signer.pub.key_id()}}, ByteView(literal).subspan(data_offset)));
    auto sig = TRY(parse_signature(sig_body));
    // The one-pass packet follows the signature's version: version 6 carries
    // the salt and the full fingerprint in place of the key ID.
    Bytes ops{std::uint8_t(sig.version == 6 ? 6 : 3), kSigText, kSha256,
              std::uint8_t(signer.pub.algo)};
    if (sig.version == 6) {
        ops.push_back(std::uint8_t(sig.salt.size()));
        put(ops, sig.salt);
        put(ops, signer.pub.fingerprint());
    } else {
        put(ops, signer.pub.key_id());
    }
    ops.push_back(1);
    Bytes out;
    write_packet(out, kOnePassSignature, ops);
    write_packet(out, kLiteral, literal);
    write_packet(out, kSignature, sig_body);
    return out;
}

Result<Bytes> encrypt_to(const std::vector<PublicKey>& recipients,
                         const std::vector<bool>& anonymous, const Bytes& inner) {
    SessionKey session{kAes256, SecretBytes(32)};
    TRY_VOID(random_fill(session.key.span()));
    Bytes out;
    for (std::size_t i = 0; i < recipients.size(); ++i)
        write_packet(out, kPkesk,
                     TRY(make_pkesk(recipients[i], session, i < anonymous.size() && anonymous[i])));
    write_packet(out, kSeipd, TRY(seal_seipd(session, inner)));
    return out; // the session key is wiped with `session`
}

} // namespace

CryptoResult<std::string> encrypt_and_sign(std::string_view text,
                                           const std::vector<std::string>& recipient_keys,
                                           const std::optional<std::string>& own_secret_key,
                                           std::string_view passphrase,
                                           const std::vector<bool>& anonymous) {
    if (recipient_keys.empty())
        return std::unexpected(CryptoError::pgp("至少一个收件人公钥"));
    const std::uint32_t now = now_seconds();
    std::vector<PublicKey> recipients;
    for (std::size_t i = 0; i < recipient_keys.size(); ++i) {
        auto parsed = TRY(parse_public_key(recipient_keys[i]));
        recipients.push_back(TRY(choose_encryption_key(parsed, i, now)));
    }

    Bytes literal = literal_body(text, now);
    Bytes inner;
    if (own_secret_key) {
        auto own = TRY(parse_secret_key(*own_secret_key));
        auto seq = signed_sequence(own, passphrase, literal, 2 + 11 + 4, now);
        if (!seq)
            return std::unexpected(pgp_error("签名: ", seq.error()));
        inner = std::move(*seq);
    } else {
        write_packet(inner, kLiteral, literal);
    }

    auto message = encrypt_to(recipients, anonymous, inner);
    if (!message)
        return std::unexpected(pgp_error("加密: ", message.error()));
    return armor("PGP MESSAGE", *message);
}

} // namespace orvan::crypto
