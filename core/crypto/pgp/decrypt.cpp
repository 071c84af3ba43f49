#include "crypto/pgp/armor.hpp"
#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/message.hpp"
#include "crypto/pgp/session.hpp"
#include "crypto/pgp/text.hpp"
#include "crypto/pgp/validity.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zlib.h>

namespace orvan::crypto {

using namespace pgp;

namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kEnd = "-----END PGP MESSAGE-----";

// A message carries one session-key packet per recipient; a thousand is far
// beyond any real recipient list.
constexpr std::size_t kMaxSessionKeyPackets = 1000;
// Anonymous session-key packets (key id zero) tried against our keys.
constexpr std::size_t kMaxAnonymousSessionKeys = 16;

CryptoError pgp_error(std::string_view prefix, const Fault& fault) {
    return CryptoError::pgp(std::string(prefix) + fault.text);
}

bool is_message_type(std::string_view type) {
    return type == "PGP MESSAGE" || type.starts_with("PGP MESSAGE, PART ") ||
           type == "PGP ARMORED FILE";
}

// The parsed outer layer of an encrypted message.
struct EncryptedMessage {
    std::size_t session_key_packets = 0; // readable or not
    std::vector<PkeskHeader> session_keys;
    std::optional<Fault> unreadable_session_key; // the first one skipped
    std::size_t data_index = 0;
    Bytes buffer;                    // the dearmored message, read in place
    std::vector<PacketView> packets; // into `buffer`, as the headers are

    const PacketView& data() const { return packets[data_index]; }
};

Result<EncryptedMessage> read_message(std::string_view armored) {
    auto trimmed = trim_unicode_space(armored);
    auto type = armor_type(trimmed);
    if (!type)
        return fail("no armor header line found");
    if (!is_message_type(*type))
        return fail("unexpected armor block type: " + *type);
    auto block = TRY(dearmor(trimmed));
    EncryptedMessage msg;
    msg.buffer = std::move(block.data);
    msg.packets = TRY(read_packets_in_place(msg.buffer));
    bool have_data = false;
    for (std::size_t i = 0; i < msg.packets.size(); ++i) {
        const auto& p = msg.packets[i];
        if (have_data && p.tag != kPadding && p.tag != kMarker)
            return fail("unexpected packet after the encrypted data");
        if (have_data)
            continue;
        switch (p.tag) {
        case kPkesk:
        case kSkesk:
        case kMarker:
        case kPadding:
            break;
        case kSeipd:
        case kSymEncrypted:
        case kAeadEncrypted:
        case kLiteral:
        case kCompressed:
        case kOnePassSignature:
        case kSignature:
            msg.data_index = i;
            have_data = true;
            break;
        default:
            return fail("unexpected packet tag " + std::to_string(p.tag) + " in a message");
        }
        if (p.tag == kSignature || p.tag == kOnePassSignature)
            break; // a signed message without encryption; refused when decrypting
    }
    if (!have_data)
        return fail("no encrypted data in the message");
    for (const auto& p : msg.packets)
        if (p.tag == kPkesk) {
            ++msg.session_key_packets;
            // Unknown versions are skipped: another recipient's packet may use one.
            auto h = parse_pkesk(p.body);
            if (!h && !msg.unreadable_session_key)
                msg.unreadable_session_key = h.error();
            if (h)
                msg.session_keys.push_back(*h);
        }
    return msg;
}

bool is_anonymous(const PkeskHeader& pkesk) {
    return std::all_of(pkesk.key_id.begin(), pkesk.key_id.end(), [](auto b) { return b == 0; });
}

// The decrypted content, a range of the message's own buffer.
Result<std::span<std::uint8_t>> decrypt(const ParsedSecretKey& own, std::string_view passphrase,
                                        EncryptedMessage& msg) {
    if (msg.data().tag == kSymEncrypted)
        return fail("encrypted data without integrity protection is refused");
    if (msg.data().tag == kAeadEncrypted)
        return fail("unsupported AEAD encrypted data packet");
    if (msg.data().tag != kSeipd)
        return fail("the message is not encrypted");
    // Every session-key packet tried costs a public-key operation (an RSA
    // one takes milliseconds): a message with more of them than any
    // recipient list needs is refused before one is tried.
    if (msg.session_key_packets > kMaxSessionKeyPackets)
        return fail("too many session key packets (" + std::to_string(msg.session_key_packets) +
                    "; at most " + std::to_string(kMaxSessionKeyPackets) + " are accepted)");

    std::vector<const KeyPacket*> candidates;
    if (own.key.primary.pub.is_encryption_kind())
        candidates.push_back(&own.key.primary);
    for (const auto& sub : own.key.subkeys)
        if (sub.key.pub.is_encryption_kind())
            candidates.push_back(&sub.key);
    std::vector<Bytes> key_ids;
    for (const auto* key : candidates)
        key_ids.push_back(key->pub.key_id());
    // Each key is unlocked at most once: a message may name one key in any
    // number of session-key packets, and every unlock of a protected key
    // runs the whole string-to-key hashing again.
    std::vector<std::optional<Result<SecretBytes>>> unlocked(candidates.size());
    std::optional<Fault> last;
    // Tries one key on one packet: the decrypted data once the session key
    // opens, nothing when this pair fails (its fault kept in `last`).
    auto attempt = [&](std::size_t k,
                       const PkeskHeader& pkesk) -> std::optional<Result<std::span<std::uint8_t>>> {
        const KeyPacket* key = candidates[k];
        if (!unlocked[k]) {
            ++decryption_work().unlocks;
            unlocked[k] = unlock_secret(*key, passphrase);
        }
        const auto& fields = *unlocked[k];
        if (!fields) {
            last = fields.error();
            return std::nullopt;
        }
        ++decryption_work().session_key_attempts;
        auto session = open_pkesk(*key, *fields, pkesk);
        if (!session) {
            last = session.error();
            return std::nullopt;
        }
        return open_seipd_in_place(*session, msg.data().body);
    };

    // The packets that name one of our keys first, wherever they stand.
    for (const auto& pkesk : msg.session_keys) {
        if (is_anonymous(pkesk))
            continue;
        for (std::size_t k = 0; k < candidates.size(); ++k)
            if (key_ids[k] == pkesk.key_id)
                if (auto done = attempt(k, pkesk))
                    return std::move(*done);
    }
    // An anonymous packet may be for any of our keys, so each one tried
    // costs every key an attempt; a sender hiding its recipients has no
    // need for more than a few of them.
    std::size_t anonymous = 0;
    for (const auto& pkesk : msg.session_keys) {
        if (!is_anonymous(pkesk) || ++anonymous > kMaxAnonymousSessionKeys)
            continue;
        for (std::size_t k = 0; k < candidates.size(); ++k)
            if (auto done = attempt(k, pkesk))
                return std::move(*done);
    }
    if (last) {
        if (anonymous > kMaxAnonymousSessionKeys)
            last->text += " (anonymous session key packets after the first " +
                          std::to_string(kMaxAnonymousSessionKeys) + " were not tried: " +
                          std::to_string(anonymous - kMaxAnonymousSessionKeys) + ")";
        return std::unexpected(*last);
    }
    if (msg.unreadable_session_key)
        return std::unexpected(*msg.unreadable_session_key);
    return fail("no session key packet for this key");
}

// A few hundred kilobytes of deflate can expand to gigabytes; no real
// message comes near this, so anything larger is refused, not allocated.
constexpr std::size_t kMaxDecompressedBytes = std::size_t{256} << 20;

// A growing byte buffer whose unused room is never written: the pages of a
// generous guess cost nothing until data lands in them, and growing a large
// buffer moves its pages instead of copying them (realloc).
class InflateBuffer {
public:
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::uint8_t* end() { return data_.get() + size_; }
    void grow_by(std::size_t n) { size_ += n; }

    bool reserve(std::size_t capacity) {
        auto* p = static_cast<std::uint8_t*>(std::realloc(data_.get(), capacity));
        if (!p)
            return false;
        (void)data_.release();
        data_.reset(p);
        capacity_ = capacity;
        return true;
    }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

Result<InflateBuffer> decompress(ByteView body) {
    Reader r(body, "compressed data packet");
    int algo = TRY(r.u8());
    auto data = r.rest();
    InflateBuffer out;
    if (algo == 0) {
        if (!out.reserve(std::max<std::size_t>(data.size(), 1)))
            return fail("out of memory");
        std::memcpy(out.end(), data.data(), data.size());
        out.grow_by(data.size());
        return out;
    }
    if (algo != 1 && algo != 2)
        return fail("unsupported compression algorithm " + std::to_string(algo));
    // Text compresses to a third or so; the guess is doubled when it fills.
    if (!out.reserve(
            std::min(std::max<std::size_t>(data.size() * 4, 1 << 16), kMaxDecompressedBytes)))
        return fail("out of memory");
    z_stream z{};
    if (inflateInit2(&z, algo == 1 ? -15 : 15) != Z_OK)
        return fail("decompression failed to start");
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (out.size() == out.capacity() && out.capacity() >= kMaxDecompressedBytes) {
            // Full to the limit: only the end of the stream may follow.
            std::uint8_t probe = 0;
            z.next_out = &probe;
            z.avail_out = 1;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END && z.avail_out == 1)
                break;
            inflateEnd(&z);
            return fail("compressed data expands beyond " +
                        std::to_string(kMaxDecompressedBytes >> 20) + " MiB");
        }
        if (out.size() == out.capacity() &&
            !out.reserve(std::min(out.capacity() * 2, kMaxDecompressedBytes))) {
            inflateEnd(&z);
            return fail("out of memory");
        }
        const std::size_t room = std::min<std::size_t>(out.capacity() - out.size(), 1u << 30);
        z.next_out = out.end();
        z.avail_out = uInt(room);
        rc = inflate(&z, Z_NO_FLUSH);
        out.grow_by(room - z.avail_out);
    }
    inflateEnd(&z);
    // Z_BUF_ERROR here means the input ended before the stream did.
    if (rc != Z_STREAM_END)
        return fail("compressed data is corrupt or truncated");
    return out;
}

// The data of a literal data packet, after its header.
Result<ByteView> literal_data(ByteView body) {
    Reader r(body, "literal data packet");
    TRY(r.u8()); // format
    auto name_len = TRY(r.u8());
    TRY(r.take(name_len));
    TRY(r.u32());
    return r.rest();
}

// What the decrypted content holds.
struct Content {
    std::optional<ByteView> literal;   // in the decrypted message or in `inflated`
    std::vector<Signature> signatures; // empty when the content is not signed
    bool signed_message = false;
    InflateBuffer inflated; // the decompressed content, when it was compressed
};

Result<std::vector<PacketView>> content_packets(std::span<std::uint8_t> data) {
    auto packets = TRY(read_packets_in_place(data));
    std::erase_if(packets,
                  [](const PacketView& p) { return p.tag == kMarker || p.tag == kPadding; });
    return packets;
}

// Reads a message into `c`: a literal, a compressed message (one level only,
// as compression inside compression is refused), or a signed message. The
// packets are read where they lie and nothing large is copied.
Result<void> read_content(std::span<std::uint8_t> data, bool inside_compressed, Content& c) {
    auto packets = TRY(content_packets(data));
    if (packets.empty())
        return {};
    const PacketView& first = packets[0];
    if (first.tag == kLiteral) {
        c.literal = TRY(literal_data(first.body));
        return {};
    }
    if (first.tag == kCompressed) {
        if (inside_compressed)
            return fail("compressed data inside compressed data");
        c.inflated = TRY(decompress(first.body));
        return read_content(c.inflated.span(), true, c);
    }
    if (first.tag != kOnePassSignature && first.tag != kSignature)
        return {}; // encrypted or unknown content carries no literal data
    c.signed_message = true;
    // One-pass form: OPS..., content, Signature...; older form: Signature..., content.
    std::size_t i = 0;
    const bool one_pass = first.tag == kOnePassSignature;
    const int lead_tag = one_pass ? kOnePassSignature : kSignature;
    while (i < packets.size() &&
           (packets[i].tag == lead_tag || (one_pass && packets[i].tag == kSignature)))
        ++i;
    if (i < packets.size()) {
        const PacketView& inner = packets[i];
        if (inner.tag == kLiteral) {
            c.literal = TRY(literal_data(inner.body));
        } else if (inner.tag == kCompressed) {
            // The signed content compressed: read the literal inside.
            if (inside_compressed)
                return fail("compressed data inside compressed data");
            Content sub;
            sub.inflated = TRY(decompress(inner.body));
            TRY_VOID(read_content(sub.inflated.span(), true, sub));
            c.literal = sub.literal;
            c.inflated = std::move(sub.inflated); // the literal stays where it is
        }
    }
    for (const auto& p : packets)
        if (p.tag == kSignature)
            if (auto sig = parse_signature(p.body))
                c.signatures.push_back(std::move(*sig));
    return {};
}

bool verify_over(const PublicKey& key, const Signature& sig, ByteView literal) {
    if (sig.type != kSigBinary && sig.type != kSigText)
        return false;
    auto h = start_signature_hash(sig);
    if (!h)
        return false;
    if (sig.type == kSigText)
        h->update(to_crlf(as_text(literal)));
    else
        h->update(literal);
    return verify_signature(key, sig, *h).has_value();
}

// A subkey may sign when one of its bindings allows it.
bool can_sign(const PublicKey& primary, const Subkey& sub) {
    return std::any_of(sub.sigs.begin(), sub.sigs.end(), [&](const Signature& binding) {
        return binding_allows_signing(primary, sub, binding);
    });
}

// A signature by a key revoked because it may be in other hands proves
// nothing, whenever it was made, so it counts as not verified, whether the
// primary key or the signing subkey was revoked. A key only retired or
// superseded still vouches for what it signed before.
bool verified_by(const ParsedPublicKey& sender, const Content& content) {
    if (!content.literal)
        return false;
    const auto& primary = sender.key.primary.pub;
    for (const auto& sig : content.signatures) {
        if (primary_revoked_for(sender.key, sig.created))
            continue;
        if (issued_by(sig, primary) && verify_over(primary, sig, *content.literal))
            return true;
        for (const auto& sub : sender.key.subkeys)
            if (issued_by(sig, sub.key.pub) && can_sign(primary, sub) &&
                !subkey_revoked_for(primary, sub, sig.created) &&
                verify_over(sub.key.pub, sig, *content.literal))
                return true;
    }
    return false;
}

} // namespace

pgp::DecryptionWork& pgp::decryption_work() {
    thread_local DecryptionWork work;
    return work;
}

bool contains_pgp_message(std::string_view text) {
    return text.find(kBegin) != std::string_view::npos;
}

std::optional<std::string> extract_pgp_message(std::string_view text) {
    auto begin = text.find(kBegin);
    if (begin == std::string_view::npos)
        return std::nullopt;
    auto end = text.find(kEnd, begin);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(text.substr(begin, end + kEnd.size() - begin));
}

CryptoResult<DecryptedMessage>
decrypt_message(std::string_view own_secret_key, std::string_view passphrase,
                std::string_view armored_message,
                const std::optional<std::string>& sender_public_key) {
    auto own = TRY(parse_secret_key(own_secret_key));
    auto msg = read_message(armored_message);
    if (!msg)
        return std::unexpected(pgp_error("密文解析: ", msg.error()));
    auto clear = decrypt(own, passphrase, *msg);
    if (!clear)
        return std::unexpected(pgp_error("解密（密钥或口令不匹配）: ", clear.error()));

    Content content;
    if (auto read = read_content(*clear, false, content); !read)
        return std::unexpected(pgp_error("内容提取: ", read.error()));

    DecryptedMessage out;
    out.signature_state = "unsigned";
    if (content.signed_message) {
        if (!sender_public_key) {
            out.signature_state = "unverified";
        } else {
            auto sender = TRY(parse_public_key(*sender_public_key));
            if (verified_by(sender, content)) {
                out.signature_state = "verified";
                out.signer_fingerprint = sender.fingerprint;
            } else {
                out.signature_state = "invalid";
            }
        }
    }
    if (content.literal)
        out.plaintext = utf8_with_replacement(as_text(*content.literal));
    return out;
}

} // namespace orvan::crypto
