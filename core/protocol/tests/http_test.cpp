/*
 * Checks two helpers of the HTTP layer without any connection: the split of a URL into origin and
 * path, and the lookup of the Content-Length header.
 */
#include "protocol/http.hpp"

#include <gtest/gtest.h>

using namespace orvan::protocol;

TEST(HttpUrl, SplitsOriginAndPath) {
    struct Case {
        const char* in;
        const char* origin;
        const char* path;
    };
    // Login data goes at the last "@" before the path, so "p@ss" is dropped whole while "/x@y"
    // keeps its own. The fragment stays in the path, and an absent path becomes "/".
    const Case cases[] = {
        {"https://example.com", "https://example.com", "/"},
        {"http://example.com:8080/a/b?q=1#frag", "http://example.com:8080", "/a/b?q=1#frag"},
        {"http://user:pw@example.com/x", "http://example.com", "/x"},
        {"http://user:p@ss@example.com/x@y", "http://example.com", "/x@y"},
        {"http://", "http://", "/"},
    };
    for (const auto& c : cases) {
        auto r = parse_http_url(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, (HttpUrl{c.origin, c.path})) << c.in;
    }
    // The scheme is compared by exact case, so capitals are refused like a foreign scheme.
    for (const char* bad : {"HTTPS://example.com", "ftp://example.com", "//example.com", ""}) {
        auto r = parse_http_url(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), ProtocolError::protocol("仅支持 http/https"));
    }
}

TEST(HttpHeaders, FirstContentLengthInAnyCase) {
    std::vector<HttpHeader> h{
        {"Content-Type", "text/plain"}, {"CONTENT-LENGTH", "5"}, {"Content-Length", "7"}};
    auto* found = find_content_length(h);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, "5");
    // Names are matched without trimming, so a trailing blank makes a different header.
    EXPECT_EQ(find_content_length({{"Content-Length ", "5"}}), nullptr);
    EXPECT_EQ(find_content_length({}), nullptr);
}
