// Damaged input of every length and with any single bit flipped must give
// an OpenPGP error or a sound result (pgp_checks.hpp), never a crash (the
// sanitizers watch).
#include "crypto/pgp/message.hpp"
#include "pgp/tests/fuzz/pgp_checks.hpp"
#include "pgp/tests/test_util.hpp"

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp;
using namespace orvan::crypto::pgp::test;

namespace {

// Passes every step-th shorter prefix, starting with the empty one, then copies with one bit
// flipped in every step-th byte. The bit moves with the index: byte 0 has bit 0 flipped and byte
// 10 has bit 2. The undamaged input itself is not passed, and an empty input leads to no call.
template <class F> void for_each_damage(const Bytes& raw, std::size_t step, F&& check) {
    for (std::size_t len = 0; len < raw.size(); len += step)
        check(Bytes(raw.begin(), raw.begin() + std::ptrdiff_t(len)));
    for (std::size_t i = 0; i < raw.size(); i += step) {
        // A fresh copy each round keeps the damage to exactly one bit.
        auto flipped = raw;
        flipped[i] ^= std::uint8_t(1u << (i % 8));
        check(flipped);
    }
}

} // namespace

TEST(PgpRobustness, DamagedKeys) {
    for (const auto& [text, type] :
         {std::pair{alice().public_armored, "PGP PUBLIC KEY BLOCK"},
          std::pair{fixture("gina_public.asc"), "PGP PUBLIC KEY BLOCK"},
          std::pair{fixture("rosa_public.asc"), "PGP PUBLIC KEY BLOCK"}}) {
        // The damage is done to the decoded packets, which are then armored again, so it reaches
        // the packet and key parsers and does not stop at the base64 decoding.
        for_each_damage(unarmor(text), 1, [&](const Bytes& data) {
            auto armored = armor(type, data);
            EXPECT_EQ(key_problem(parse_public_key(armored)), "");
            EXPECT_EQ(imported_problem(import_public_key(armored)), "");
        });
    }
    for (const auto& text : {alice().secret_armored, fixture("gina_secret.asc")}) {
        for_each_damage(unarmor(text), 1, [&](const Bytes& data) {
            auto armored = armor("PGP PRIVATE KEY BLOCK", data);
            auto got = parse_secret_key(armored);
            EXPECT_EQ(key_problem(got), "");
            // A damaged key that still parses is also put to use, since some damage may only show
            // once the secret part is needed.
            if (got) {
                // An empty text holds no message to decrypt.
                auto decrypted = decrypt_message(armored, "", "", std::nullopt);
                EXPECT_FALSE(decrypted);
                EXPECT_EQ(decrypted_problem(decrypted), "");
            }
        });
    }
}

TEST(PgpRobustness, DamagedMessages) {
    auto message =
        encrypt_and_sign("some text\n", {bob().public_armored}, alice().secret_armored, "");
    ASSERT_TRUE(message);
    // Each tuple holds the recipient's secret key, the message and the sender's public key, which
    // is passed along so that the signature can be judged.
    for (const auto& [secret, text, sender] :
         {std::tuple{bob().secret_armored, *message, alice().public_armored},
          std::tuple{fixture("gina_secret.asc"), fixture("gina_signed_to_gina.asc"),
                     fixture("gina_public.asc")}}) {
        auto raw = unarmor(text);
        for_each_damage(raw, 1, [&](const Bytes& data) {
            auto got = decrypt_message(secret, "", armor("PGP MESSAGE", data), sender);
            EXPECT_EQ(decrypted_problem(got), "");
            if (got && data != raw) {
                // Whatever survives damage must not claim a good signature.
                EXPECT_NE(got->signature_state, "verified");
            }
        });
    }
}
