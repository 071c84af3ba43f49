#pragma once

#include "crypto/pgp/key.hpp"

namespace orvan::crypto::pgp {

// A decrypted session key and its symmetric algorithm.
struct SessionKey {
    int sym_algo = kAes256;
    SecretBytes key;
};

// The header fields of a version 3 public-key encrypted session key packet.
struct PkeskHeader {
    Bytes key_id; // all zeros for an anonymous recipient
    int pub_algo = 0;
    ByteView fields;
};
Result<PkeskHeader> parse_pkesk(ByteView body);

// A version 3 session-key packet body for one recipient key. An anonymous
// packet carries the wildcard key id (all zeros) instead of the key's, so
// the message does not say who can open it.
Result<Bytes> make_pkesk(const PublicKey& recipient, const SessionKey& session,
                         bool anonymous = false);

// Recovers the session key with the recipient's unlocked secret fields.
Result<SessionKey> open_pkesk(const KeyPacket& recipient, const SecretBytes& fields,
                              const PkeskHeader& pkesk);

// Version 1 integrity-protected data: random prefix, data, SHA-1 MDC.
Result<Bytes> seal_seipd(const SessionKey& session, ByteView plaintext);
Result<Bytes> open_seipd(const SessionKey& session, ByteView body);
// open_seipd over a body the caller owns: decrypted where it lies, and the
// data returned as the range of it between the prefix and the MDC.
Result<std::span<std::uint8_t>> open_seipd_in_place(const SessionKey& session,
                                                    std::span<std::uint8_t> body);

// The costly steps message decryption took on this thread: secret keys
// unlocked and session-key packets tried with an unlocked key. Tests read it
// to show how much work a crafted message can cause.
struct DecryptionWork {
    std::size_t unlocks = 0;
    std::size_t session_key_attempts = 0;
};
DecryptionWork& decryption_work();

} // namespace orvan::crypto::pgp
