/*
 * Turns the base64 text of a public key and of a signature file into fixed-size fields, then
 * checks a message against them with libsodium. Both decoders go through decode_exact, so their
 * copies at fixed offsets run on buffers of known length. A signature holds when three tests pass
 * in order: the key ids match, the main signature fits the message or its digest, and the global
 * signature fits the main signature plus the trusted comment. The first test that fails ends the
 * work with a MinisignError.
 */
#include "updater/minisign.hpp"

#include "common/base64.hpp"
#include "crypto/sodium_init.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace orvan::updater::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The algorithm bytes: "Ed" signs the message itself, "ED" its BLAKE2b-512
// digest. Keys are always "Ed".
constexpr std::uint8_t kAlg0 = 'E';
constexpr std::uint8_t kAlgLegacy = 'd';
constexpr std::uint8_t kAlgPrehashed = 'D';

// Both layouts start with two algorithm bytes and an eight-byte key id, so the key or signature
// begins at offset 10. A key is 42 bytes, which is 56 base64 characters; a signature is 74 bytes.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalBytes = 64;

std::string_view trim_ascii(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The views point into text, whose buffer must outlive them. A final newline adds no empty line,
// so "a\nb\n" gives two, but a blank line in the middle counts and shifts the ones after it.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t wanted) {
    std::vector<std::string_view> lines;
    while (lines.size() < wanted && !text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The size test lets the callers index and copy without checks of their own: a line that decodes
// to 41 bytes is refused like bad base64 when 42 are wanted.
std::expected<Bytes, MinisignError> decode_exact(std::string_view base64, std::size_t size) {
    auto bytes = base64_decode(trim_ascii(base64));
    if (!bytes || bytes->size() != size)
        return std::unexpected(MinisignError::InvalidEncoding);
    return std::move(*bytes);
}

} // namespace

std::string_view error_text(MinisignError error) {
    switch (error) {
    case MinisignError::InvalidEncoding:
        return "Invalid encoding in minisign data";
    case MinisignError::UnexpectedAlgorithm:
        return "Unexpected signature algorithm";
    case MinisignError::UnsupportedAlgorithm:
        return "This signature algorithm is not supported by this implementation";
    case MinisignError::KeyMismatch:
        return "The signature was created with a different key than the one provided";
    case MinisignError::VerificationFailed:
        return "The signature verification failed";
    }
    return "The signature verification failed";
}

std::expected<PublicKey, MinisignError> PublicKey::decode(std::string_view base64_line) {
    auto bytes = decode_exact(base64_line, kKeyBytes);
    if (!bytes)
        return std::unexpected(bytes.error());
    if ((*bytes)[0] != kAlg0 || (*bytes)[1] != kAlgLegacy)
        return std::unexpected(MinisignError::UnexpectedAlgorithm);
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::expected<Signature, MinisignError> Signature::decode(std::string_view text) {
    auto lines = split_lines(text, 4);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected(MinisignError::InvalidEncoding);
    auto sig = decode_exact(lines[1], kSignatureBytes);
    if (!sig)
        return std::unexpected(sig.error());
    auto global = decode_exact(lines[3], kGlobalBytes);
    if (!global)
        return std::unexpected(global.error());
    Signature out;
    // Reached once both base64 lines have decoded, so a file with an unknown algorithm and a
    // damaged global line reports InvalidEncoding.
    if ((*sig)[0] != kAlg0 || ((*sig)[1] != kAlgLegacy && (*sig)[1] != kAlgPrehashed))
        return std::unexpected(MinisignError::UnsupportedAlgorithm);
    out.prehashed = (*sig)[1] == kAlgPrehashed;
    std::copy_n(sig->begin() + 2, out.key_id.size(), out.key_id.begin());
    std::copy_n(sig->begin() + 10, out.signature.size(), out.signature.begin());
    // Kept untrimmed, trailing spaces included: the global signature covers these bytes exactly,
    // and a changed one would make it fail.
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global->begin(), out.global_signature.size(), out.global_signature.begin());
    return out;
}

std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          ByteView message) {
    crypto::ensure_sodium();
    // The id is a label stored beside the key, compared first to give a clearer error. It proves
    // nothing by itself; the signature checks below do.
    if (key.key_id != signature.key_id)
        return std::unexpected(MinisignError::KeyMismatch);
    int checked = -1;
    if (signature.prehashed) {
        // The digest must be the full 64 bytes and unkeyed, because that buffer is what an "ED"
        // signature signs.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr,
                           0);
        checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                              digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(), message.data(),
                                              message.size(), key.key.data());
    }
    if (checked != 0)
        return std::unexpected(MinisignError::VerificationFailed);
    // The global signature covers the signature followed by the trusted
    // comment, so that the comment cannot be changed or moved to another
    // signature.
    Bytes global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return std::unexpected(MinisignError::VerificationFailed);
    return {};
}

} // namespace orvan::updater::minisign
