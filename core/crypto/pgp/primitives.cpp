/*
 * Gives the packet code one interface to OpenSSL and libsodium, in terms of byte views, OpenPGP
 * algorithm numbers and Result values. Lookup functions turn a number or key size into an OpenSSL
 * algorithm and return null for an unsupported one. RSA and elliptic-curve keys are rebuilt from
 * their raw numbers at each call, so no key handle is kept between calls. Where OpenSSL decides
 * the output length, the operation runs twice, first with a null buffer to learn the size and then
 * to fill it. Hasher is the one type here that carries OpenSSL state from call to call.
 */
#include "crypto/pgp/primitives.hpp"

#include "platform/random/random.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sodium.h>

namespace orvan::crypto::pgp {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Private exponents and scalars pass through Bn as well as public numbers, so the value is wiped
// before its memory is released.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const EVP_MD* md_for(int hash_algo) {
    switch (hash_algo) {
    case kSha1:
        return EVP_sha1();
    case kSha256:
        return EVP_sha256();
    case kSha384:
        return EVP_sha384();
    case kSha512:
        return EVP_sha512();
    case kSha224:
        return EVP_sha224();
    default:
        return nullptr;
    }
}

// Has to list the same algorithms as sym_key_size, because cfb_cipher takes the cipher from here
// and the expected key length from there.
const EVP_CIPHER* cfb_for(int sym_algo) {
    switch (sym_algo) {
    case kAes128:
        return EVP_aes_128_cfb128();
    case kAes192:
        return EVP_aes_192_cfb128();
    case kAes256:
        return EVP_aes_256_cfb128();
    default:
        return nullptr;
    }
}

// The length of the wrapping key alone picks the AES variant, so a key of 20 bytes, for example,
// has no cipher and the callers report a fault.
const EVP_CIPHER* wrap_for(std::size_t key_size) {
    switch (key_size) {
    case 16:
        return EVP_aes_128_wrap();
    case 24:
        return EVP_aes_192_wrap();
    case 32:
        return EVP_aes_256_wrap();
    default:
        return nullptr;
    }
}

// Shared by CFB and key wrap. The key and IV reach OpenSSL as bare pointers, so the caller must
// already have matched their sizes to the cipher. A null iv, as the key wrap callers pass, selects
// the default initial value of RFC 3394.
Result<Bytes> run_cipher(const EVP_CIPHER* cipher, ByteView key, const std::uint8_t* iv,
                         ByteView data, bool encrypt, bool wrap) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return fail("out of memory");
    // OpenSSL refuses wrap ciphers in this interface unless the flag is set, so it has to come
    // before the initialisation.
    if (wrap)
        EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        return fail("cipher initialisation failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // CFB returns as many bytes as it gets, wrapping adds 8 and unwrapping removes 8: a 32-byte
    // key wraps to 40 bytes. The two spare blocks cover each case, and the buffer is cut to the
    // real length afterwards.
    Bytes out(data.size() + 2 * EVP_MAX_BLOCK_LENGTH);
    int len = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), int(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        // The buffer may already hold part of a plaintext or key, so it is wiped before the fault
        // is returned.
        secure_zero(out.data(), out.size());
        return fail(wrap ? "key unwrap failed" : "cipher failed");
    }
    out.resize(std::size_t(len + tail));
    return out;
}

// Reads the bytes as a big-endian number, so leading zeros make no difference and an empty view
// gives the number zero.
Bn to_bn(ByteView v) {
    return Bn(BN_bin2bn(v.data(), int(v.size()), nullptr));
}

// A null secret gives a key for verifying and encrypting; otherwise d is added for signing and
// decrypting. The primes of RsaSecret are not passed on, so OpenSSL computes with d and the
// modulus directly.
Result<Pkey> rsa_key(const RsaPublic& pub, const RsaSecret* secret) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    auto n = to_bn(pub.n), e = to_bn(pub.e);
    // The parameter builder stores pointers to the numbers and reads them in
    // OSSL_PARAM_BLD_to_param. Hence d is declared out here: inside the block below it would be
    // freed too early.
    Bn d;
    if (!bld || !n || !e)
        return fail("out of memory");
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    if (secret) {
        d = to_bn(secret->d.view());
        if (!d)
            return fail("out of memory");
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return fail("invalid RSA key");
    return Pkey(raw);
}

// Length in bytes without leading zeros, which is the length PKCS #1 gives signatures and
// ciphertexts. A modulus stored as one zero byte and 256 significant ones counts as 256; one of
// zeros alone counts as 0.
std::size_t modulus_size(const RsaPublic& key) {
    std::size_t i = 0;
    while (i < key.n.size() && key.n[i] == 0)
        ++i;
    return key.n.size() - i;
}

// An empty scalar asks for a public key, anything else for a key pair. The point is needed in both
// cases, in its encoded octet form.
Result<Pkey> ec_key(const char* curve, ByteView point, ByteView scalar) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    Bn priv;
    if (!bld)
        return fail("out of memory");
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    if (!scalar.empty()) {
        // The scalar goes in as a number, so one that lost its leading zeros in storage need not
        // be padded first. As with d in rsa_key, it must live until the parameters are built.
        priv = to_bn(scalar);
        if (!priv)
            return fail("out of memory");
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                          params.get()) != 1)
        return fail("invalid elliptic-curve key");
    return Pkey(raw);
}

// Both keys must lie on the same curve, or setting the peer fails. The shared x coordinate comes
// back at the full field width with its leading zeros, 32 bytes for P-256 and 66 for P-521; the
// key derivation hashes these bytes, so they must not be trimmed.
Result<SecretBytes> derive(EVP_PKEY* own, EVP_PKEY* peer) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return fail("ECDH key agreement failed");
    SecretBytes shared(len);
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1)
        return fail("ECDH key agreement failed");
    return shared;
}

} // namespace

const char* weierstrass_curve_name(ByteView oid) {
    static const struct {
        Bytes oid;
        const char* name;
    } curves[] = {
        {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "P-256"},
        {{0x2B, 0x81, 0x04, 0x00, 0x22}, "P-384"},
        {{0x2B, 0x81, 0x04, 0x00, 0x23}, "P-521"},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1"},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "brainpoolP384r1"},
        {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "brainpoolP512r1"},
    };
    // With both end iterators given, std::equal compares the lengths too, so an OID that is cut
    // short or merely begins like an entry finds nothing.
    for (const auto& c : curves)
        if (std::equal(c.oid.begin(), c.oid.end(), oid.begin(), oid.end()))
            return c.name;
    return nullptr;
}

// OpenPGP carries r and s as separate numbers while EVP_PKEY_verify wants one DER structure, so
// the signature is re-encoded first. The hashed argument is the finished digest, not the message.
// An unusable key and a wrong signature both give false.
bool ecdsa_verify(const char* curve, ByteView point, ByteView hashed, ByteView r, ByteView s) {
    auto key = ec_key(curve, point, {});
    if (!key)
        return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* br = BN_bin2bn(r.data(), int(r.size()), nullptr);
    BIGNUM* bs = BN_bin2bn(s.data(), int(s.size()), nullptr);
    // ECDSA_SIG_set0 takes over br and bs when it succeeds, so they are freed separately in the
    // failure branch alone. The free functions accept null, which lets one branch serve whichever
    // allocation failed.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        ECDSA_SIG_free(sig);
        return false;
    }
    // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself; it belongs to this function
    // and goes back through OPENSSL_free.
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_len <= 0)
        return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    bool ok =
        ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        EVP_PKEY_verify(ctx.get(), der, std::size_t(der_len), hashed.data(), hashed.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

// The reverse of ecdsa_verify: OpenSSL returns the signature in DER, which is parsed to get r and
// s as plain numbers.
Result<std::pair<Bytes, Bytes>> ecdsa_sign(const char* curve, ByteView point, ByteView scalar,
                                           ByteView hashed) {
    auto key = TRY(ec_key(curve, point, scalar));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, hashed.data(), hashed.size()) != 1)
        return fail("ECDSA signing failed");
    // The first call reports an upper bound. The second sets len to the actual length, which can
    // be smaller because DER integers vary in size, so the parsing goes by len and not by the size
    // of the buffer.
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, hashed.data(), hashed.size()) != 1)
        return fail("ECDSA signing failed");
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    if (!sig)
        return fail("ECDSA signing failed");
    // BN_num_bytes leaves out leading zeros, so on P-256 a number may come out with 31 bytes
    // instead of 32. Code that needs a fixed width has to pad it.
    auto to_bytes = [](const BIGNUM* bn) {
        Bytes out(std::size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        return out;
    };
    // The get0 functions return pointers that sig still owns, so the bytes must be copied before
    // it is freed.
    std::pair<Bytes, Bytes> rs{to_bytes(ECDSA_SIG_get0_r(sig)), to_bytes(ECDSA_SIG_get0_s(sig))};
    ECDSA_SIG_free(sig);
    return rs;
}

// The recipient's point is loaded first, so a bad one fails before a key is generated. The private
// half of the new pair is freed on return; the caller gets the point to send and the shared
// secret.
Result<EcdhEphemeral> ecdh_ephemeral(const char* curve, ByteView recipient_point) {
    auto peer = TRY(ec_key(curve, recipient_point, {}));
    Pkey eph(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!eph)
        return fail("ephemeral key generation failed");
    EcdhEphemeral out;
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &len) != 1)
        return fail("ephemeral key encoding failed");
    out.point.resize(len);
    if (EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        out.point.data(), len, &len) != 1)
        return fail("ephemeral key encoding failed");
    out.shared = TRY(derive(eph.get(), peer.get()));
    return out;
}

// The recipient's side of ecdh_ephemeral: the own scalar with the sender's point gives the same
// shared bytes.
Result<SecretBytes> ecdh_shared(const char* curve, ByteView own_point, ByteView own_scalar,
                                ByteView peer_point) {
    auto own = TRY(ec_key(curve, own_point, own_scalar));
    auto peer = TRY(ec_key(curve, peer_point, {}));
    return derive(own.get(), peer.get());
}

// Turns the platform's error into the fault type of this layer. After a failure the contents of
// out must not be used as random data.
Result<void> random_fill(std::span<std::uint8_t> out) {
    auto r = platform::random_bytes(out);
    if (!r)
        return fail("random source failed: " + r.error().text());
    return {};
}

// Defined here so that the header needs no OpenSSL types.
struct Hasher::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

// The default constructor is private, so outside code gets a Hasher from here with its context
// ready, and the other methods use ctx_ unchecked. A moved-from Hasher has a null ctx_ and may
// only be assigned to or destroyed.
Result<Hasher> Hasher::create(int hash_algo) {
    const EVP_MD* md = md_for(hash_algo);
    if (!md)
        return fail("unsupported hash algorithm " + std::to_string(hash_algo));
    Hasher h;
    h.ctx_ = std::make_unique<Ctx>();
    h.ctx_->md = EVP_MD_CTX_new();
    if (!h.ctx_->md || EVP_DigestInit_ex(h.ctx_->md, md, nullptr) != 1)
        return fail("hash initialisation failed");
    return h;
}

// Defaulted here and not in the header, because deleting through the unique_ptr needs the complete
// Ctx.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(ByteView data) {
    EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

// Ends the computation, so it may be called once and no update may follow. The buffer has room for
// the longest digest and is cut to the real one, 32 bytes for SHA-256.
Bytes Hasher::finish() {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
    out.resize(len);
    return out;
}

// Known from the start, so a caller can reject a digest that is too short before it hashes
// anything.
std::size_t Hasher::size() const {
    return std::size_t(EVP_MD_CTX_get_size(ctx_->md));
}

Result<Bytes> digest(int hash_algo, ByteView data) {
    auto h = TRY(Hasher::create(hash_algo));
    h.update(data);
    return h.finish();
}

std::size_t sym_key_size(int sym_algo) {
    switch (sym_algo) {
    case kAes128:
        return 16;
    case kAes192:
        return 24;
    case kAes256:
        return 32;
    default:
        return 0;
    }
}

namespace {

// The check both CFB functions make first. OpenSSL receives the key and IV without their lengths,
// so a short one would be read past its end. The IV is one AES block, 16 bytes for each key size.
Result<const EVP_CIPHER*> cfb_cipher(int sym_algo, ByteView key, ByteView iv) {
    const EVP_CIPHER* cipher = cfb_for(sym_algo);
    if (!cipher)
        return fail("unsupported symmetric algorithm " + std::to_string(sym_algo));
    if (key.size() != sym_key_size(sym_algo) || iv.size() != 16)
        return fail("wrong key or IV size for the symmetric algorithm");
    return cipher;
}

} // namespace

Result<Bytes> aes_cfb(int sym_algo, ByteView key, ByteView iv, ByteView data, bool encrypt) {
    const EVP_CIPHER* cipher = TRY(cfb_cipher(sym_algo, key, iv));
    return run_cipher(cipher, key, iv.data(), data, encrypt, false);
}

// Needs no final call, since CFB holds no output back. Empty data succeeds unchanged, but after a
// failure part of the buffer may already be converted.
Result<void> aes_cfb_in_place(int sym_algo, ByteView key, ByteView iv, std::span<std::uint8_t> data,
                              bool encrypt) {
    const EVP_CIPHER* cipher = TRY(cfb_cipher(sym_algo, key, iv));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return fail("out of memory");
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return fail("cipher initialisation failed");
    // A stream mode: the output is as long as the input and may overwrite it.
    // EVP lengths are ints, so a huge buffer goes through in slices.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    // The context carries the cipher state from slice to slice, so the result equals a single
    // pass: 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kSlice, data.size() - done);
        int len = 0;
        if (EVP_CipherUpdate(ctx.get(), data.data() + done, &len, data.data() + done, int(n)) !=
                1 ||
            std::size_t(len) != n)
            return fail("cipher failed");
        done += n;
    }
    return {};
}

// The algorithm works on 8-byte units and needs at least two of them. The result is one unit
// longer, so 16 bytes become 24.
Result<Bytes> aes_key_wrap(ByteView kek, ByteView data) {
    const EVP_CIPHER* cipher = wrap_for(kek.size());
    if (!cipher || data.size() % 8 != 0 || data.size() < 16)
        return fail("invalid key wrap input");
    return run_cipher(cipher, kek, nullptr, data, true, true);
}

// The smallest input is 24 bytes, two units of key and one for the integrity value. That value is
// checked while unwrapping, so a wrong kek shows up as a fault and not as a wrong key.
Result<SecretBytes> aes_key_unwrap(ByteView kek, ByteView data) {
    const EVP_CIPHER* cipher = wrap_for(kek.size());
    if (!cipher || data.size() % 8 != 0 || data.size() < 24)
        return fail("invalid wrapped key");
    auto out = TRY(run_cipher(cipher, kek, nullptr, data, false, true));
    SecretBytes secret(out);
    // run_cipher returns ordinary Bytes, so the key is wiped there once SecretBytes holds its
    // copy.
    secure_zero(out.data(), out.size());
    return secret;
}

// No salt is set, which HKDF treats as a salt of zeros. Both sides must pass the same info text,
// as it enters the derived key.
Result<SecretBytes> hkdf_sha256(ByteView ikm, std::string_view info, std::size_t size) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    SecretBytes out(size);
    std::size_t len = size;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), int(ikm.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                    int(info.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != size)
        return fail("HKDF failed");
    return out;
}

// libsodium reads 32 bytes from the seed without knowing its length, so the caller must supply
// that many. The expanded secret key is a by-product and is held in SecretBytes.
Bytes ed25519_public(const SecretBytes& seed) {
    Bytes pk(crypto_sign_PUBLICKEYBYTES);
    SecretBytes sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return pk;
}

// Expands the seed again at each call, so callers store just the seed. The signature is
// deterministic: the same seed and message give the same 64 bytes.
Bytes ed25519_sign(const SecretBytes& seed, ByteView message) {
    Bytes pk(crypto_sign_PUBLICKEYBYTES);
    SecretBytes sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    // libsodium takes bare pointers here, so the lengths have to be checked before the call.
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

// Any 32 random bytes can serve as the secret, because libsodium fixes the required bits of the
// scalar itself during the multiplication.
Result<SecretBytes> x25519(ByteView secret, ByteView public_key) {
    if (secret.size() != crypto_scalarmult_SCALARBYTES ||
        public_key.size() != crypto_scalarmult_BYTES)
        return fail("wrong X25519 key size");
    SecretBytes shared(crypto_scalarmult_BYTES);
    // libsodium refuses low-order points (an all-zero shared secret).
    if (crypto_scalarmult(shared.data(), secret.data(), public_key.data()) != 0)
        return fail("X25519 key agreement failed");
    return shared;
}

// The secret must hold 32 bytes; its length is not checked here.
Bytes x25519_public(const SecretBytes& secret) {
    Bytes pk(crypto_scalarmult_BYTES);
    crypto_scalarmult_base(pk.data(), secret.data());
    return pk;
}

bool rsa_verify(const RsaPublic& key, int hash_algo, ByteView hashed, ByteView signature) {
    const EVP_MD* md = md_for(hash_algo);
    auto pkey = rsa_key(key, nullptr);
    if (!md || !pkey)
        return false;
    // A signature stored as a number loses its leading zeros, but OpenSSL expects the full modulus
    // length. With a 256-byte modulus, a signature of 255 bytes gets one zero in front. An empty
    // result is treated as an invalid signature.
    auto sig = pad_left(signature, modulus_size(key));
    if (sig.empty())
        return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hashed.data(), hashed.size()) == 1;
}

// Takes a finished digest. PKCS #1 puts the hash's identifier in front of it, so hash_algo must
// name the algorithm that made the digest. The signature has the full modulus length, leading
// zeros included.
Result<Bytes> rsa_sign(const RsaPublic& key, const RsaSecret& secret, int hash_algo,
                       ByteView hashed) {
    const EVP_MD* md = md_for(hash_algo);
    if (!md)
        return fail("unsupported hash algorithm");
    auto pkey = TRY(rsa_key(key, &secret));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, hashed.data(), hashed.size()) != 1)
        return fail("RSA signing failed");
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, hashed.data(), hashed.size()) != 1)
        return fail("RSA signing failed");
    sig.resize(len);
    return sig;
}

// PKCS #1 v1.5 padding takes at least 11 bytes, so a 2048-bit key accepts up to 245 bytes of
// message. The padding is random, so encrypting the same message twice gives different results.
Result<Bytes> rsa_encrypt(const RsaPublic& key, ByteView message) {
    auto pkey = TRY(rsa_key(key, nullptr));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
        return fail("RSA encryption failed");
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, message.data(), message.size()) != 1)
        return fail("RSA encryption failed");
    out.resize(len);
    return out;
}

// The ciphertext also arrives as a number and is padded back to the modulus length, as in
// rsa_verify.
Result<SecretBytes> rsa_decrypt(const RsaPublic& key, const RsaSecret& secret, ByteView cipher) {
    auto pkey = TRY(rsa_key(key, &secret));
    auto padded = pad_left(cipher, modulus_size(key));
    if (padded.empty())
        return fail("RSA ciphertext larger than the modulus");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, padded.data(), padded.size()) != 1)
        return fail("RSA decryption failed");
    SecretBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, padded.data(), padded.size()) != 1)
        return fail("RSA decryption failed");
    // The buffer was sized by the upper bound from the first call, and len now holds the real
    // length. For a 2048-bit key and an AES-256 session key that means 35 bytes kept out of a much
    // larger buffer.
    return SecretBytes(out.view().first(len));
}

} // namespace orvan::crypto::pgp
