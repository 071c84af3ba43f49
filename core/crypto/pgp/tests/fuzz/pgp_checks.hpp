#pragma once

// What every outcome of the OpenPGP readers must satisfy, whatever the input:
// shared by the robustness tests and the fuzz target. Each check answers the
// problem found, empty when the outcome is sound.

#include "common/text.hpp"
#include "crypto/error.hpp"
#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/message.hpp"

#include <string>
#include <string_view>

namespace orvan::crypto::pgp::test {

inline std::string error_problem(const CryptoError& error) {
    return error.is_pgp() ? std::string() : "an error that is no OpenPGP error: " + error.debug();
}

inline std::string fingerprint_problem(std::string_view fingerprint) {
    bool hex = !fingerprint.empty();
    for (char c : fingerprint)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    return hex ? std::string()
               : "fingerprint \"" + std::string(fingerprint) + "\" is no lower-case hex";
}

// A decrypted message has UTF-8 text, one of the four signature states, and a
// signer exactly when the signature verified.
inline std::string decrypted_problem(const CryptoResult<DecryptedMessage>& got) {
    if (!got)
        return error_problem(got.error());
    if (!is_valid_utf8(got->plaintext))
        return "plaintext is not valid UTF-8";
    const std::string& state = got->signature_state;
    if (state != "verified" && state != "invalid" && state != "unverified" && state != "unsigned")
        return "unknown signature state \"" + state + "\"";
    if ((state == "verified") != got->signer_fingerprint.has_value())
        return "signer fingerprint given with the state \"" + state + "\"";
    if (got->signer_fingerprint)
        return fingerprint_problem(*got->signer_fingerprint);
    return {};
}

// A parsed key has a fingerprint; an imported one is written out again in a
// form that reads back as the same key.
template <class Parsed> std::string key_problem(const CryptoResult<Parsed>& got) {
    if (!got)
        return error_problem(got.error());
    return fingerprint_problem(got->fingerprint);
}

inline std::string imported_problem(const CryptoResult<ImportedPublicKey>& got) {
    if (auto problem = key_problem(got); !problem.empty() || !got)
        return problem;
    auto again = parse_public_key(got->key_armored);
    if (!again)
        return "the imported key does not read back: " + again.error().debug();
    if (again->fingerprint != got->fingerprint)
        return "the imported key reads back as another key";
    return {};
}

} // namespace orvan::crypto::pgp::test
