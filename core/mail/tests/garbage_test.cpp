/*
 * Feeds the mail readers input that follows no format: a round joins mail, HTML and CSS fragments
 * into one string and hands it to check_readings, whose list of problems must come back empty.
 * Three quick recognisers then get the same string with their answers ignored, so they only have
 * to return. The random draws share one generator, so adding a piece or a draw changes the inputs
 * that follow.
 */
#include "mail/attachments.hpp"
#include "mail/body.hpp"
#include "mail/charset.hpp"
#include "mail/header_words.hpp"
#include "mail/html_text.hpp"
#include "mail/mime_parser.hpp"
#include "reading_checks.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orvan::mail {
namespace {

// Inputs stitched from the pieces every reader reacts to, in random order and
// with random bytes between them, run through every reader under the
// sanitizers; every reading must be sound (see reading_checks.hpp). The seed
// is fixed so that a failure repeats.
TEST(Garbage, EveryReaderCopesWithStitchedInput) {
    // Some pieces matter only together: "; boundary=b" declares the boundary that "--b" and
    // "--b--" then use as delimiter lines.
    const std::string_view pieces[] = {
        "--b",
        "--b--",
        "\r\n",
        "\n",
        "\n\n",
        "Content-Type: multipart/mixed",
        "text/html",
        "text/plain",
        "; charset=gbk",
        "; charset=\"iso-2022-jp\"",
        "Content-Transfer-Encoding: ",
        "base64",
        "quoted-printable",
        "Content-Disposition: attachment; filename*=utf-8''%E4",
        "; name=\"=?utf-8?B?5L2g?=\"",
        "=?",
        "?=",
        "?B?",
        "?Q?",
        "=E4=",
        "<style>",
        "</style",
        "<!--",
        "-->",
        "<p>",
        "<a href='>'>",
        "&amp;",
        "{",
        "}",
        "(",
        ")",
        ":",
        ";",
        "@media",
        "@-webkit-",
        ".x",
        "\xE4\xBD",
        "\xFF\xFE",
        "\x1B$B",
        "  ",
        "\t",
        "MIME-Version: 1.0",
        "; boundary=b",
        "; boundary=\"b\"",
        "Content-Type: multipart/alternative",
        "Content-Disposition: inline; filename=a.txt",
        "&#x9F;",
        "&notin",
        "<td>",
        "\"Q, N\" <a@b>",
    };
    std::mt19937 rng(20260101);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    // Both ends of a range can be drawn, so an input may have no pieces at all, and a random byte
    // follows about one piece in four.
    std::uniform_int_distribution<int> count(0, 60), byte(0, 255), coin(0, 3);
    for (int round = 0; round < 1500; ++round) {
        std::string input;
        for (int n = count(rng); n > 0; --n) {
            input += pieces[piece(rng)];
            if (coin(rng) == 0)
                input.push_back(static_cast<char>(byte(rng)));
        }
        SCOPED_TRACE(::testing::PrintToString(input));
        // Stops at the first unsound input, which the trace above prints with its unprintable
        // bytes escaped.
        ASSERT_EQ(testing::check_readings(input), std::vector<std::string>{});
        (void)looks_like_raw_mime(input);
        (void)looks_like_css_residue(input);
        (void)has_encoded_word(input);
    }
}

} // namespace
} // namespace orvan::mail
