/*
 * Checks the user text, debug text and numeric kind of CryptoError values made by its factory
 * functions, one table row at a time.
 */
#include "crypto/error.hpp"

#include <gtest/gtest.h>

using orvan::crypto::CryptoError;

TEST(CryptoError, ShowsEachKindWithItsUserText) {
    struct Case {
        CryptoError error;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {CryptoError::kdf("x"), "kdf: x", "Kdf(\"x\")"},
        {CryptoError::aead(), "aead: 密文校验失败或已篡改", "Aead"},
        {CryptoError::format("aead 载荷过短"), "format: aead 载荷过短",
         "Format(\"aead 载荷过短\")"},
        {CryptoError::io("No such file"), "io: No such file", "Io(\"No such file\")"},
        {CryptoError::dpapi("d"), "dpapi: d", "Dpapi(\"d\")"},
        {CryptoError::not_found("secrets.enc"), "cred_ref 不存在: secrets.enc",
         "NotFound(\"secrets.enc\")"},
        {CryptoError::locked(), "凭据库处于锁定状态，需要先解锁", "Locked"},
        {CryptoError::pgp("加密: bad \"key\""), "pgp: 加密: bad \"key\"",
         "Pgp(\"加密: bad \\\"key\\\"\")"},
    };
    // Rows must stay in the order of the kind enumerators, because the expected number starts at 0
    // and rises by one per row: kdf is 0, aead is 1, pgp is 7.
    int order = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(static_cast<int>(c.error.kind()), order++) << c.debug;
    }
}
