#include "mail/url_check.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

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

} // namespace
} // namespace orvan::mail
