/*
 * Checks how URL text, host names and ASCII domain names are normalised before they are used. The
 * first two tests compare results with fixed tables, where an empty host result stands for a
 * refusal. The last one uses ICU as the reference: it runs the same names through ICU and through
 * url_domain_to_ascii and expects equal results, refusals included. Its names are a fixed list of
 * edge cases followed by repeatable random ones.
 */
#include "mail/url_check.hpp"

#include <unicode/uidna.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

TEST(UrlText, WrittenAsTheUrlParserReadsIt) {
    // Only the scheme is expected in lower case; the host keeps its capitals at this step. Tabs
    // and line breaks vanish even inside the scheme, while an inner space becomes %20.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTPS://Example.COM/A.PNG", "https://Example.COM/A.PNG"},
        {" \t https://a.example/x.png \r\n", "https://a.example/x.png"},
        {"https://a.example/long/\r\npath/\tx.png", "https://a.example/long/path/x.png"},
        {"h\nttp://a.example/x", "http://a.example/x"},
        {"https://a.example/my picture.png", "https://a.example/my%20picture.png"},
        {"https://a.example/\x01\x7f", "https://a.example/%01%7F"},
        {"/relative/Path", "/relative/Path"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalise_url_text(in), out) << in;
}

TEST(UrlHost, NormalisedAsTheUrlStandardReadsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Example.COM", "example.com"},
        {"例子.测试", "xn--fsqu00a.xn--0zwm56d"},
        {"%65xample.com", "example.com"},
        {"2130706433", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"10.0.0.1.", "10.0.0.1"},
        {"1.2.3.4.5", ""},
        {"999.1.1.1", ""},
        {"4294967296", ""},
        {"", ""},
        {"a b", ""},
        {"a%00b", ""},
        {"a<b", ""},
    };
    for (const auto& [host, expected] : cases) {
        auto got = normalise_url_host(host);
        EXPECT_EQ(got.value_or(""), expected) << host;
    }
}

// Plain ASCII names skip ICU: each must come out exactly as ICU's UTS 46
// conversion with the same options gives it.
TEST(UrlHost, AsciiNamesConvertAsIcuDoes) {
    UErrorCode open_status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                        &open_status),
        &uidna_close);
    ASSERT_FALSE(U_FAILURE(open_status));
    auto icu = [&](const std::string& name) -> std::optional<std::string> {
        // Needs a fresh status for each name, because ICU functions return at once when handed an
        // earlier failure.
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        // Too small a buffer would make ICU report an overflow, which the check below would take
        // for a refused name.
        std::vector<char> out(name.size() * 4 + 64);
        int32_t length = uidna_nameToASCII_UTF8(idna.get(), name.data(), int32_t(name.size()),
                                                out.data(), int32_t(out.size()), &info, &status);
        // ICU still writes its output when it flags these length, empty label and hyphen errors,
        // so names like "a..b" count as converted. Other errors count as a refusal.
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4;
        if (U_FAILURE(status) || (info.errors & ~kIgnored))
            return std::nullopt;
        return std::string(out.data(), std::size_t(length));
    };
    std::vector<std::string> names = {"a",
                                      "A.B",
                                      "xn--fsqu00a.example",
                                      "XN--fsqu00a",
                                      "xn--zz",
                                      "ab--cd.example",
                                      "a-b.c-d",
                                      "-a.example",
                                      "a-.example",
                                      "a..b",
                                      ".a",
                                      "a.",
                                      "0.1",
                                      "1a.2b",
                                      std::string(63, 'a') + ".example",
                                      std::string(64, 'a') + ".example",
                                      std::string(120, 'a') + "." + std::string(120, 'b') +
                                          ".example",
                                      "a_b.example"};
    std::mt19937 random(7);
    // Dots and hyphens are two of the 11 characters, so empty labels and hyphens at the edges come
    // up often. There is no "n", so "xn--" labels come only from the fixed list.
    const std::string alphabet = "abcXYZ019-.";
    for (int i = 0; i < 5000; ++i) {
        std::string name(1 + random() % 12, ' ');
        for (char& c : name)
            c = alphabet[random() % alphabet.size()];
        names.push_back(name);
    }
    for (const auto& name : names)
        EXPECT_EQ(url_domain_to_ascii(name), icu(name)) << name;
}

} // namespace
} // namespace orvan::mail
