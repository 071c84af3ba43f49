#include "updater/minisign.hpp"

#include "common/base64.hpp"
#include "updater_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orvan::updater::minisign {
namespace {

using testing_support::MinisignKey;

constexpr std::string_view kMessage = "https://orvan.app/p.bin\nabcdef\n0.7.0\n2026-01-01";

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        lines.emplace_back(text.substr(pos, end - pos));
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

std::expected<void, MinisignError> check(const std::string& key_line, std::string_view sig,
                                         std::string_view message) {
    auto key = PublicKey::decode(key_line);
    if (!key)
        return std::unexpected(key.error());
    auto signature = Signature::decode(sig);
    if (!signature)
        return std::unexpected(signature.error());
    return verify(*key, *signature, as_bytes(message));
}

// Each variant of a signature made by the minisign tool is accepted or
// refused exactly as `minisign -V` does, and refused for the right reason.
TEST(Minisign, AgreesWithTheMinisignTool) {
    MinisignKey key;
    MinisignKey other;
    const std::string prehashed = key.sign(kMessage);
    const std::string legacy = key.sign(kMessage, true);
    auto edit = [](const std::string& sig, std::size_t line, std::function<void(std::string&)> f) {
        auto lines = lines_of(sig);
        f(lines.at(line));
        return join(lines);
    };
    // Turns the "ED"/"Ed" algorithm bytes of the signature line into others.
    auto with_algorithm = [&](const std::string& sig, char second) {
        return edit(sig, 1, [second](std::string& line) {
            auto raw = *base64_decode(line);
            raw[1] = static_cast<std::uint8_t>(second);
            line = base64_encode(raw);
        });
    };

    struct Case {
        std::string name;
        std::string signature;
        std::string message;
        std::optional<MinisignError> error; // nothing: accepted
    };
    const std::string m(kMessage);
    const std::vector<Case> cases = {
        {"prehashed", prehashed, m, std::nullopt},
        {"legacy", legacy, m, std::nullopt},
        {"CR LF line ends",
         [&] {
             std::string s;
             for (auto& l : lines_of(prehashed))
                 s += l + "\r\n";
             return s;
         }(),
         m, std::nullopt},
        {"untrusted comment edited",
         edit(prehashed, 0, [](std::string& l) { l = "untrusted comment: edited by anyone"; }), m,
         std::nullopt},
        {"changed message", prehashed, m + "x", MinisignError::VerificationFailed},
        {"changed message, legacy", legacy, "x" + m, MinisignError::VerificationFailed},
        {"another key's signature", other.sign(kMessage), m, MinisignError::KeyMismatch},
        {"trusted comment edited",
         edit(prehashed, 2, [](std::string& l) { l = "trusted comment: version 9.9.9"; }), m,
         MinisignError::VerificationFailed},
        {"global signature of the legacy form on the prehashed one",
         edit(prehashed, 3, [&](std::string& l) { l = lines_of(legacy)[3]; }), m,
         MinisignError::VerificationFailed},
        {"prehashed marked legacy", with_algorithm(prehashed, 'd'), m,
         MinisignError::VerificationFailed},
        {"legacy marked prehashed", with_algorithm(legacy, 'D'), m,
         MinisignError::VerificationFailed},
        {"unknown algorithm", with_algorithm(prehashed, 'X'), m,
         MinisignError::UnsupportedAlgorithm},
        {"truncated after three lines",
         [&] {
             auto lines = lines_of(prehashed);
             lines.pop_back();
             return join(lines);
         }(),
         m, MinisignError::InvalidEncoding},
        {"signature line cut short",
         edit(prehashed, 1, [](std::string& l) { l.resize(l.size() - 4); }), m,
         MinisignError::InvalidEncoding},
        {"global signature line cut short",
         edit(prehashed, 3, [](std::string& l) { l.resize(l.size() - 8); }), m,
         MinisignError::InvalidEncoding},
        {"no untrusted comment prefix",
         edit(prehashed, 0, [](std::string& l) { l = "comment: x"; }), m,
         MinisignError::InvalidEncoding},
        {"no trusted comment prefix", edit(prehashed, 2, [](std::string& l) { l = "tc: x"; }), m,
         MinisignError::InvalidEncoding},
        {"not base64", edit(prehashed, 1, [](std::string& l) { l[5] = '*'; }), m,
         MinisignError::InvalidEncoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = check(key.public_key(), c.signature, c.message);
        EXPECT_EQ(ours.has_value(), key.minisign_accepts(c.message, c.signature));
        if (c.error)
            EXPECT_EQ(ours.has_value() ? std::nullopt : std::optional(ours.error()), c.error);
        else
            EXPECT_TRUE(ours.has_value());
    }
}

TEST(Minisign, PublicKeyLines) {
    MinisignKey key;
    EXPECT_TRUE(PublicKey::decode(key.public_key()));
    EXPECT_TRUE(PublicKey::decode("  " + key.public_key() + "\n"));
    EXPECT_EQ(PublicKey::decode(key.public_key().substr(4)).error(),
              MinisignError::InvalidEncoding);
    EXPECT_EQ(PublicKey::decode("").error(), MinisignError::InvalidEncoding);
    auto raw = *base64_decode(key.public_key());
    raw[1] = 'D';
    EXPECT_EQ(PublicKey::decode(base64_encode(raw)).error(), MinisignError::UnexpectedAlgorithm);
}

TEST(Minisign, ErrorTexts) {
    EXPECT_EQ(error_text(MinisignError::InvalidEncoding), "Invalid encoding in minisign data");
    EXPECT_EQ(error_text(MinisignError::UnexpectedAlgorithm), "Unexpected signature algorithm");
    EXPECT_EQ(error_text(MinisignError::UnsupportedAlgorithm),
              "This signature algorithm is not supported by this implementation");
    EXPECT_EQ(error_text(MinisignError::KeyMismatch),
              "The signature was created with a different key than the one provided");
    EXPECT_EQ(error_text(MinisignError::VerificationFailed), "The signature verification failed");
}

} // namespace
} // namespace orvan::updater::minisign
