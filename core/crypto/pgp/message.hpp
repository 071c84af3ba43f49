#pragma once

#include "crypto/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::crypto {

// Encrypts `text` (with line breaks made CR LF) to one encryption subkey of
// every recipient, signed with `own_secret_key` when one is given (by its
// primary key, or by its signing subkey when the primary may not sign; the
// passphrase unlocks either); returns the armored "PGP MESSAGE". The
// recipients whose entry in `anonymous` is true get their session-key packet
// under the wildcard key id: the others (who all get the same message) then
// cannot tell from it that they were sent a copy.
CryptoResult<std::string> encrypt_and_sign(std::string_view text,
                                           const std::vector<std::string>& recipient_keys,
                                           const std::optional<std::string>& own_secret_key,
                                           std::string_view passphrase,
                                           const std::vector<bool>& anonymous = {});

struct DecryptedMessage {
    std::string plaintext;
    std::string signature_state; // "verified", "invalid", "unverified" or "unsigned"
    std::optional<std::string> signer_fingerprint;
};

// Whether the text holds the begin marker of an armored message.
bool contains_pgp_message(std::string_view text);

// The first armored message block, markers included.
std::optional<std::string> extract_pgp_message(std::string_view text);

CryptoResult<DecryptedMessage> decrypt_message(std::string_view own_secret_key,
                                               std::string_view passphrase,
                                               std::string_view armored_message,
                                               const std::optional<std::string>& sender_public_key);

} // namespace orvan::crypto
