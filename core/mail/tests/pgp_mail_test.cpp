/*
 * Drives is_openpgp_message through a table of header sections and body texts and compares each
 * answer with the expected one. Encrypted mail can show itself in its Content-Type, which needs
 * both multipart/encrypted and the OpenPGP protocol, or in an armored message block in the text.
 * Near misses of either sign, and plain mail, must give false.
 */
#include "mail/pgp_mail.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

TEST(PgpMail, EncryptedMailIsToldByItsTypeOrItsArmoredText) {
    // Shared by two rows, once after a line of other text and once as the whole text, so the block
    // must be found at either place.
    const std::string armored = "-----BEGIN PGP MESSAGE-----\r\n\r\nwV4D\r\n"
                                "-----END PGP MESSAGE-----\r\n";
    // Header strings end with the blank line that closes a header section; text is handed over
    // separately and stays empty where the type alone must decide.
    struct Case {
        const char* name;
        std::string header;
        std::string text;
        bool encrypted;
    } cases[] = {
        {"PGP/MIME",
         "From: a@example.org\r\nContent-Type: multipart/encrypted;\r\n"
         " protocol=\"application/pgp-encrypted\"; boundary=\"b\"\r\n\r\n",
         "", true},
        {"PGP/MIME in capitals, unquoted",
         "Content-Type: Multipart/Encrypted; boundary=b; "
         "PROTOCOL=Application/PGP-Encrypted\r\n\r\n",
         "", true},
        {"inline armored block", "Content-Type: text/plain\r\n\r\n", "Hi\r\n" + armored, true},
        {"inline, no type", "Subject: x\r\n\r\n", armored, true},
        {"S/MIME is no OpenPGP",
         "Content-Type: multipart/encrypted; protocol=\"application/pkcs7-mime\"\r\n\r\n", "",
         false},
        {"multipart/encrypted without a protocol", "Content-Type: multipart/encrypted\r\n\r\n", "",
         false},
        {"a signed message is readable as it is",
         "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"\r\n\r\n", "Hello",
         false},
        {"a public key pasted in", "Content-Type: text/plain\r\n\r\n",
         "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n", false},
        {"plain mail", "Content-Type: text/plain\r\n\r\n", "Hello", false},
        {"the type on a continuation line",
         "Content-Type:\r\n multipart/ENCRYPTED;\r\n protocol=application/pgp-encrypted\r\n\r\n",
         "", true},
        {"other slashes before the type",
         "X-Path: a/b/multipart/x/encrypted\r\nContent-Type: multipart/encrypted; "
         "protocol=application/pgp-encrypted\r\n\r\n",
         "", true},
        {"the type named in another field",
         "Subject: multipart/encrypted; protocol=application/pgp-encrypted\r\n"
         "Content-Type: text/plain\r\n\r\n",
         "", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the printed name tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(is_openpgp_message(c.header, c.text), c.encrypted) << c.name;
}

} // namespace
} // namespace orvan::mail
