// The layers a large message passes through without being copied: armor
// decoded line by line, packets joined where they lie, and the text helpers
// that skip ahead over long runs.
#include "common/base64.hpp"
#include "common/utf.hpp"
#include "crypto/pgp/message.hpp"
#include "crypto/pgp/text.hpp"
#include "pgp/tests/test_util.hpp"

#include <random>

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp;
using namespace orvan::crypto::pgp::test;

namespace {

// An armored block of `body` (base64 text) cut into lines of `width`.
std::string armored(std::string_view body, std::size_t width, std::string_view crc_line) {
    std::string out = "-----BEGIN PGP MESSAGE-----\n\n";
    // substr stops at the end of the body, so the last line may be shorter, and an empty body adds
    // no line.
    for (std::size_t i = 0; i < body.size(); i += width)
        out.append(body.substr(i, width)).append("\r\n");
    // The checksum line brings its own line break, so passing an empty string leaves no blank line
    // behind.
    out.append(crc_line).append("-----END PGP MESSAGE-----\n");
    return out;
}

std::string crc_line(ByteView data) {
    // The 24-bit checksum is written high octet first. Three octets make exactly four base64
    // characters, so there is no padding.
    auto crc = crc24(data);
    return "=" +
           base64_encode(
               Bytes{std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)}) +
           "\n";
}

} // namespace

TEST(PgpArmor, DecodesAtAnyLineWidth) {
    // This is the published check value of OpenPGP's CRC-24. With no input the result is the
    // initial value, as the next line expects.
    EXPECT_EQ(crc24(as_bytes(std::string_view("123456789"))), 0x21CF02u);
    EXPECT_EQ(crc24({}), 0xB704CEu);
    // The sizes cover all three remainders modulo 3, and so every form of padding. 48 octets give
    // 64 characters, which fill a line of width 64 exactly, while 49 give 68 and spill over.
    for (std::size_t size : {0, 1, 2, 3, 4, 5, 47, 48, 49, 200}) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = std::uint8_t(i * 37 + 11);
        auto body = base64_encode(data);
        // Widths that are not multiples of 4 split a base64 group across lines, so leftover
        // characters must carry over. At 1000 even the largest body, 268 characters, fits on one
        // line.
        for (std::size_t width : {1, 3, 4, 5, 13, 64, 76, 1000}) {
            auto got = dearmor(armored(body, width, crc_line(data)));
            ASSERT_TRUE(got) << size << "/" << width << ": " << got.error().text;
            EXPECT_EQ(got->data, data) << size << "/" << width;
            EXPECT_TRUE(dearmor(armored(body, width, ""))) << "no checksum line";
        }
    }
}

TEST(PgpArmor, RefusesBadBase64) {
    // The last row is about unused bits: in "QR==" the R is 17, or 010001, and its low four bits
    // belong to no octet, so they must be zero. In "QUJ=" the same holds for the low two bits of
    // J.
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"QUJD*UJD", "invalid base64 character"}, {"QUJ DQUJ", "invalid base64 character"},
        {"QUJ", "not a multiple of 4"},           {"QUJDQ", "not a multiple of 4"},
        {"QQ==QUJD", "invalid base64 padding"},   {"Q===", "invalid base64 padding"},
        {"====", "invalid base64 padding"},       {"QUI=QQ==", "invalid base64 padding"},
        {"QR==", "non-zero trailing bits"},       {"QUJ=", "non-zero trailing bits"},
    };
    for (const auto& c : cases) {
        // A width of 3 cuts inside the groups: "QUJD*UJD" arrives as "QUJ", "D*U" and "JD".
        auto got = dearmor(armored(c.body, 3, ""));
        ASSERT_FALSE(got) << c.body;
        // The line by line decoder must report the same error as base64_decode does for the
        // unbroken text.
        EXPECT_EQ(got.error().text,
                  "armor body is not valid base64: " +
                      std::string(base64_error_text(base64_decode(c.body).error())))
            << c.body;
        EXPECT_NE(got.error().text.find(c.want), std::string::npos) << got.error().text;
    }
    // Padding split over two lines is still the end of the last group.
    auto split = dearmor(armored("QUJDQQ==", 7, ""));
    ASSERT_TRUE(split) << split.error().text;
    EXPECT_EQ(split->data, to_bytes("ABCA"));
}

TEST(PgpPackets, PartialBodiesAreJoinedInPlace) {
    // A literal in chunks of 512, 1024 and 3 octets, then a user ID packet.
    Bytes body(512 + 1024 + 3);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = std::uint8_t(i * 7);
    // 0xE0 + n announces a partial chunk of 2^n octets, so 9 means 512 and the 10 below means
    // 1024. The plain length 3 then marks the last chunk.
    Bytes raw{0xC0 | kLiteral, 0xE0 + 9};
    raw.insert(raw.end(), body.begin(), body.begin() + 512);
    raw.push_back(0xE0 + 10);
    raw.insert(raw.end(), body.begin() + 512, body.begin() + 1536);
    raw.push_back(3);
    raw.insert(raw.end(), body.begin() + 1536, body.end());
    // The second packet shows that reading goes on at the right place after a joined body.
    write_packet(raw, kUserId, to_bytes("x"));

    auto copied = read_packets(raw).value();
    // Joining moves octets within the buffer, so it works on a copy; raw is still cut up for the
    // cases below.
    auto buffer = raw;
    auto views = read_packets_in_place(buffer).value();
    ASSERT_EQ(copied.size(), 2u);
    ASSERT_EQ(views.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(views[i].tag, copied[i].tag);
        EXPECT_EQ(Bytes(views[i].body.begin(), views[i].body.end()), copied[i].body);
        // Each view must lie wholly inside the buffer, which shows that the body was not moved to
        // separate storage.
        EXPECT_TRUE(views[i].body.data() >= buffer.data() &&
                    views[i].body.data() + views[i].body.size() <= buffer.data() + buffer.size());
    }
    EXPECT_EQ(copied[0].body, body);

    // The cuts follow the layout of raw: two header octets and 512 of body make 514, just before
    // the second length. At 700 the second chunk has begun at 515 and holds 185 of its 1024
    // octets.
    struct Case {
        const char* name;
        Bytes raw;
        const char* want;
    } cases[] = {
        {"first chunk too short", {0xC0 | kLiteral, 0xE0, 'a', 1, 'b'}, "below 512 octets"},
        {"chunk cut short", Bytes(raw.begin(), raw.begin() + 700), "truncated"},
        {"last length missing", Bytes(raw.begin(), raw.begin() + 514), "truncated"},
    };
    for (auto& c : cases) {
        auto got = read_packets_in_place(c.raw);
        ASSERT_FALSE(got) << c.name;
        EXPECT_NE(got.error().text.find(c.want), std::string::npos) << got.error().text;
    }
}

TEST(PgpText, TrimsTheEndAsReadingForwardWould) {
    // What trimming meant when the whole text was decoded from its start.
    auto forward = [](std::string_view text) {
        std::size_t end = 0, pos = 0;
        while (pos < text.size()) {
            std::size_t at = pos;
            // next_utf8 moves pos past the character. An invalid byte gives U+FFFD and takes one
            // byte, while a real U+FFFD takes three, so the length tells them apart.
            char32_t cp = next_utf8(text, pos);
            // A character on its own tells whether it is white space.
            bool space = !(cp == 0xFFFD && pos - at == 1) &&
                         trim_unicode_space_end(text.substr(at, pos - at)).empty();
            // end moves only past characters that are not white space, so blanks inside the text
            // are kept and those after the last such character are cut.
            if (!space)
                end = pos;
        }
        return text.substr(0, end);
    };
    // Blanks, parts of U+00A0, U+3000 and U+2028, stray continuation and lead bytes.
    const unsigned char alphabet[] = {' ',  '\t', '\n', 'a',  0xC2, 0xA0, 0xE3,
                                      0x80, 0xE2, 0xA8, 0xF0, 0x90, 0xBF, 0xFF};
    // The seed is fixed and the standard defines the output of mt19937, so a failing text comes up
    // again on the next run.
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; ++n) {
        std::string text(rng() % 9, ' ');
        for (auto& ch : text)
            ch = char(alphabet[rng() % sizeof alphabet]);
        ASSERT_EQ(trim_unicode_space_end(text), forward(text)) << testing::PrintToString(text);
    }
}

TEST(PgpText, ReplacementAroundLongAsciiRuns) {
    // Thirteen letters are one step of eight bytes and five single ones. The digit cases put the
    // first non-ASCII byte at the last place of an eight-byte word and just after it.
    const std::string ascii(13, 'a');
    struct Case {
        std::string in, want;
    } cases[] = {
        {ascii, ascii},
        {ascii + "\xff" + ascii, ascii + "\xef\xbf\xbd" + ascii},
        {"1234567\xe4\xb8\xad" + ascii, "1234567\xe4\xb8\xad" + ascii},
        {"12345678\xe4\xb8" + ascii, "12345678\xef\xbf\xbd" + ascii},
        {ascii + "\xf0\x9f\x98\x80", ascii + "\xf0\x9f\x98\x80"},
        {ascii + "\xf0\x9f\x98", ascii + "\xef\xbf\xbd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_with_replacement(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(PgpDecrypt, ContentThatExpandsFarBeyondItsCompressedSize) {
    // Five MiB of one letter compress to a few kilobytes: the inflated
    // buffer grows many times over its first guess.
    const std::string text(5 << 20, 'q');
    auto pub = key_of(bob().public_armored, false);
    auto message = seal_to(
        pub, concat({packet(kCompressed, compressed(concat({packet(kLiteral, literal(text))})))}));
    auto got = decrypt_message(bob().secret_armored, "", message, std::nullopt);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->plaintext.size(), text.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(got->plaintext == text);
}
