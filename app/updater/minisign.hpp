#pragma once

// Verification of minisign signatures (Ed25519): the public key line, the
// four-line signature text, the whole-message ("Ed") and the BLAKE2b-512
// prehashed ("ED") forms, and the global signature that binds the trusted
// comment to the signature. It accepts and refuses what `minisign -V` does.

#include "common/bytes.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvan::updater::minisign {

enum class MinisignError : std::uint8_t {
    InvalidEncoding,      // bad base64, a wrong length or a wrong layout
    UnexpectedAlgorithm,  // the public key is not an Ed25519 key
    UnsupportedAlgorithm, // the signature is neither "Ed" nor "ED"
    KeyMismatch,          // made with another key id than the key's
    VerificationFailed,   // the signature or the global signature is wrong
};

// The texts the update messages carry.
std::string_view error_text(MinisignError error);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // The base64 line of a public key file (56 characters), surrounding
    // white space ignored.
    static std::expected<PublicKey, MinisignError> decode(std::string_view base64_line);
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    // The text after "trusted comment: ".
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // The text of a .minisig file: "untrusted comment: …", the signature,
    // "trusted comment: …", the global signature. Lines may end in CR LF;
    // lines after the fourth are ignored.
    static std::expected<Signature, MinisignError> decode(std::string_view text);
};

std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          ByteView message);

} // namespace orvan::updater::minisign
