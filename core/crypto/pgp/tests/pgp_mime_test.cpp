/*
 * Checks the text build_pgp_mime puts around an armored message and the header lines
 * kept_header_lines carries over from the inner one. The boundary changes from call to call, so
 * boundary_of first reads it out of the result and the expected text is then built around it.
 * boundary_of returns an empty string when it finds no boundary of the right length, so the
 * whole-message test asserts on that before it compares.
 */
#include "crypto/pgp/pgp_mime.hpp"

#include <gtest/gtest.h>

using namespace orvan::crypto;

namespace {

// The lines end in a bare LF while the expected output has CR LF, so the comparison also covers
// the line break conversion.
const std::string kArmored =
    "-----BEGIN PGP MESSAGE-----\n\nwcBMA0\n=AbCd\n-----END PGP MESSAGE-----\n";

std::string boundary_of(const std::string& outer) {
    const std::string lead = "boundary=\"=orvan_";
    auto pos = outer.find(lead);
    // The 17 stands for 16 digits and the closing quote. Checking it here keeps both the substr
    // and the index of the quote below inside the text.
    if (pos == std::string::npos || pos + lead.size() + 17 > outer.size())
        return "";
    auto digits = outer.substr(pos + lead.size(), 16);
    // These are EXPECT and not ASSERT because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
    EXPECT_EQ(outer[pos + lead.size() + 16], '"');
    return "=orvan_" + digits;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

} // namespace

TEST(PgpMime, WholeMessage) {
    // Bcc must not reach the outer header, the inner Content-Type gives way to the multipart one,
    // and the last "To:" stands after the blank line, so it is body text.
    const std::string inner = "From: Alice <a@example.org>\r\n"
                              "To: Bob <b@example.org>\r\n"
                              "Cc: c@example.org\r\n"
                              "Bcc: secret@example.org\r\n"
                              "Subject: Hello\r\n"
                              "Date: Mon, 14 Dec 2026 05:00:00 +0000\r\n"
                              "Message-ID: <1@example.org>\r\n"
                              "MIME-Version: 1.0\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n"
                              "\r\n"
                              "To: not a header\r\n";
    auto outer = build_pgp_mime(inner, kArmored);
    auto b = boundary_of(outer);
    ASSERT_FALSE(b.empty());
    const std::string want =
        "From: Alice <a@example.org>\r\n"
        "To: Bob <b@example.org>\r\n"
        "Cc: c@example.org\r\n"
        "Subject: Hello\r\n"
        "Date: Mon, 14 Dec 2026 05:00:00 +0000\r\n"
        "Message-ID: <1@example.org>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
        "boundary=\"" +
        b +
        "\"\r\n"
        "\r\n"
        "--" +
        b +
        "\r\n"
        "Content-Type: application/pgp-encrypted\r\n"
        "\r\n"
        "Version: 1\r\n"
        "\r\n"
        "--" +
        b +
        "\r\n"
        "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
        "\r\n"
        "-----BEGIN PGP MESSAGE-----\r\n"
        "\r\n"
        "wcBMA0\r\n"
        "=AbCd\r\n"
        "-----END PGP MESSAGE-----\r\n"
        "--" +
        b + "--\r\n";
    EXPECT_EQ(outer, want);
    // The boundary appears once in the Content-Type parameter, twice before the parts and once in
    // the closing delimiter.
    EXPECT_EQ(count(outer, b), 4u);
}

TEST(PgpMime, KeptHeaderLines) {
    // The wanted views point at string literals, so they stay valid for the whole run.
    struct Case {
        const char* name;
        std::string header;
        std::vector<std::string_view> want;
    } cases[] = {
        {"case-insensitive",
         "FROM: A\r\nMessage-id: <x>\r\nReply-To: r\r\nIn-Reply-To: <y>",
         {"FROM: A", "Message-id: <x>"}},
        {"LF only and last line without break", "to: a\nsubject: s", {"to: a", "subject: s"}},
        {"folded headers keep every line",
         "To: a@example.org,\r\n b@example.org,\r\n\tc@example.org\r\nX-Other: x\r\n y\r\n"
         "Subject: long\r\n  subject",
         {"To: a@example.org,", " b@example.org,", "\tc@example.org", "Subject: long",
          "  subject"}},
        {"none", "X-Mailer: m\r\nReferences: <r>", {}},
        {"a continuation at the start", " stray\r\nDate: d", {"Date: d"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kept_header_lines(c.header), c.want) << c.name;
}

TEST(PgpMime, EdgeShapes) {
    // No blank line: the whole inner message is the header block.
    auto outer = build_pgp_mime("Subject: only\r\nX: y", kArmored);
    // MIME-Version directly after Subject shows that "X: y" was not kept between them.
    EXPECT_TRUE(outer.starts_with("Subject: only\r\nMIME-Version: 1.0\r\n"));
    // No kept header: the message opens with MIME-Version.
    outer = build_pgp_mime("X-A: 1\r\n\r\nbody", kArmored);
    EXPECT_TRUE(outer.starts_with("MIME-Version: 1.0\r\n"));
    // Trailing white space and line breaks of the armor are dropped, CR LF kept.
    outer = build_pgp_mime(
        "", "-----BEGIN PGP MESSAGE-----\r\n\r\nAA\n-----END PGP MESSAGE-----\r\n\n  ");
    auto b = boundary_of(outer);
    EXPECT_NE(
        outer.find(
            "\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\nAA\r\n-----END PGP MESSAGE-----\r\n--" + b +
            "--\r\n"),
        std::string::npos)
        << outer;
    EXPECT_TRUE(outer.ends_with("--" + b + "--\r\n"));
    // A new boundary every call.
    EXPECT_NE(boundary_of(build_pgp_mime("", kArmored)), boundary_of(build_pgp_mime("", kArmored)));
}
