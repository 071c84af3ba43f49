/*
 * Tests the password derivation from three sides: fixed outputs computed by another Argon2
 * implementation, sensitivity to the password and salt, and the limits on the parameters. The
 * tests call derive_kek directly and compare either the 32-byte key or the kind of error.
 */
#include "crypto/kdf.hpp"

#include "common/hex.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::crypto;

namespace {
const Bytes kSalt = to_bytes("0123456789abcdef");
}

TEST(Kdf, MatchesReferenceVectorsForAnyLaneCount) {
    // Computed with python3-argon2 (argon2-cffi), Argon2id v0x13, 32 bytes.
    struct Case {
        std::string password;
        // Kept as hex so that text salts and raw byte salts take the same path through hex_decode.
        std::string salt_hex;
        KdfParams params;
        const char* key_hex;
    };
    const Case cases[] = {
        {"correct horse",
         hex_encode(to_bytes("0123456789abcdef")),
         {64, 2, 1},
         "74fb6b1d311ac0bb4c891f7efd79680245d9f84b72ad8f9bbe61c86e2b9f864d"},
        {"",
         hex_encode(to_bytes("saltsaltsaltsalt")),
         {32, 1, 4},
         "0f307b91755ae8ab5ff771f338a42322d058a3f435c4c12aebf3c834ab085761"},
        {"密码",
         "000102030405060708090a0b0c0d0e0f",
         {256, 3, 2},
         "01a43ff36770145b6d7d9ae6d8dc07c7f5ef7056d4ecdf79482e8914a8544f4c"},
    };
    for (const auto& c : cases) {
        auto key = derive_kek(as_bytes(c.password), *hex_decode(c.salt_hex), c.params);
        ASSERT_TRUE(key) << key.error().text();
        EXPECT_EQ(hex_encode(key->view()), c.key_hex) << c.password;
    }
}

TEST(Kdf, IsDeterministicAndDependsOnPasswordAndSalt) {
    KdfParams p{64, 1, 1};
    auto a = derive_kek(as_bytes("pw"), kSalt, p);
    auto b = derive_kek(as_bytes("pw"), kSalt, p);
    // Only the case of one letter differs from the first password, and the key must still change.
    auto c = derive_kek(as_bytes("pW"), kSalt, p);
    auto d = derive_kek(as_bytes("pw"), to_bytes("fedcba9876543210"), p);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *c);
    EXPECT_FALSE(*a == *d);
}

TEST(Kdf, RefusesParametersArgonRefusesAndOversizedMemory) {
    struct Case {
        KdfParams params;
        std::size_t salt_size;
        bool ok;
    };
    // Argon2 needs at least 8 KiB of memory per lane, so 8 passes with one lane and fails with
    // two, where 16 is the least. Zero passes or zero lanes are refused, and so is a pass count
    // too high for its memory, such as 33 at the memory ceiling. The salt must be exactly 16
    // bytes: 15 and 17 both fail.
    const Case cases[] = {
        {{7, 1, 1}, 16, false},
        {{8, 1, 1}, 16, true},
        {{8, 1, 2}, 16, false},
        {{16, 1, 2}, 16, true},
        {{64, 0, 1}, 16, false},
        {{64, 1, 0}, 16, false},
        {{0xFFFFFFFF, 1, 1 << 24}, 16, false},
        {{kKdfMaxMemoryKiB + 1, 1, 1}, 16, false},
        {{0xFFFFFFFF, 3, 1}, 16, false},
        {{8, 0xFFFFFFFF, 1}, 16, false},
        {{kKdfMaxMemoryKiB, 33, 1}, 16, false},
        {{65536, 513, 1}, 16, false},
        {{64, 1, 1}, 15, false},
        {{64, 1, 1}, 17, false},
    };
    for (const auto& c : cases) {
        auto r = derive_kek(as_bytes("pw"), Bytes(c.salt_size, 1), c.params);
        EXPECT_EQ(r.has_value(), c.ok)
            << c.params.m_cost << "/" << c.params.t_cost << "/" << c.params.p_cost;
        if (!r) {
            EXPECT_TRUE(r.error().is_kdf());
            EXPECT_TRUE(r.error().text().starts_with("kdf: "));
        }
    }
}

TEST(Kdf, AcceptsWhatTheProgramWrites) {
    // An empty password is valid input here; refusing one is not the derivation's job.
    auto r = derive_kek(as_bytes(""), kSalt, KdfParams::creators());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 32u);
}
