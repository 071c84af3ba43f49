#include "updater/http_lines.hpp"
#include "updater/https_target.hpp"
#include "updater/manifest_fetch.hpp"
#include "updater/manifest_trust.hpp"
#include "updater/pipeline.hpp"

#include <gtest/gtest.h>

namespace orvan::updater {
namespace {

TEST(HttpsTarget, ManifestAddresses) {
    struct Case {
        const char* url;
        std::optional<HttpsTarget> target;
    };
    const Case cases[] = {
        {"https://u:p@h.example:8443/a/latest.json?x=1",
         HttpsTarget{"h.example", 8443, "/a/latest.json?x=1"}},
        {"https://h.example", HttpsTarget{"h.example", 443, "/"}},
        {"https://h.example:/x", HttpsTarget{"h.example", 443, "/x"}},
        {"https://h.example:99999/x", HttpsTarget{"h.example", 443, "/x"}},
        {"https://h.example:8a/x", HttpsTarget{"h.example:8a", 443, "/x"}},
        {"https://a@b@h:1/", HttpsTarget{"h", 1, "/"}},
        {"HTTPS://h.example/", std::nullopt},
        {"http://h.example/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manifest_target(c.url), c.target) << c.url;
}

TEST(HttpsTarget, PackageAddresses) {
    struct Case {
        const char* url;
        std::optional<HttpsTarget> target;
    };
    const Case cases[] = {
        {"https://user:pw@h.example:8443/p?q=1", HttpsTarget{"h.example", 8443, "/p?q=1"}},
        {"https://h.example:99999", HttpsTarget{"h.example", 443, "/"}},
        // A trailing ":" stays part of the host here, unlike the manifest's.
        {"https://h.example:/p", HttpsTarget{"h.example:", 443, "/p"}},
        {"https:///p", HttpsTarget{"", 443, "/p"}},
        {"https:/h/p", std::nullopt},
        {"Https://h/p", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(package_target(c.url), c.target) << c.url;
}

TEST(HttpsTarget, AllowedPackageHosts) {
    const std::vector<std::string> hosts = {"orvan.app", "www.orvan.app"};
    EXPECT_TRUE(package_url_allowed("https://ORVAN.App/p.bin", hosts));
    EXPECT_TRUE(package_url_allowed("https://www.orvan.app:8443/p.bin", hosts));
    EXPECT_TRUE(package_url_allowed("https://me:secret@orvan.app/p.bin", hosts));
    EXPECT_TRUE(package_url_allowed("https://orvan.app", hosts));
    EXPECT_FALSE(package_url_allowed("http://orvan.app/p.bin", hosts));
    EXPECT_FALSE(package_url_allowed("https://orvan.app.evil.example/p.bin", hosts));
    EXPECT_FALSE(package_url_allowed("https://orvan.app@evil.example/p.bin", hosts));
    EXPECT_FALSE(package_url_allowed("https://evil.example/orvan.app", hosts));
    EXPECT_FALSE(package_url_allowed("", hosts));
}

TEST(HttpsTarget, RequestHeadAndPaths) {
    EXPECT_EQ(request_head("/p?q=1", "h.example", "application/json"),
              "GET /p?q=1 HTTP/1.1\r\nHost: h.example\r\nUser-Agent: Orvan-Updater\r\n"
              "Accept: application/json\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(valid_request_path("/a/b?c=%20"));
    EXPECT_FALSE(valid_request_path("/a\r\nX-Injected: 1"));
    EXPECT_FALSE(valid_request_path("/a b"));
    EXPECT_FALSE(valid_request_path(std::string("/a\0b", 4)));
}

TEST(HttpLines, StatusCodes) {
    EXPECT_EQ(parse_status_code("HTTP/1.1 200 OK\r\n"), 200);
    EXPECT_EQ(parse_status_code("HTTP/1.1   +302\tFound\r\n"), 302);
    EXPECT_EQ(parse_status_code("X\xe3\x80\x80"
                                "404 y"),
              404); // U+3000 separates too
    EXPECT_EQ(parse_status_code("HTTP/1.1 65535"), 65535);
    EXPECT_FALSE(parse_status_code("HTTP/1.1 65536 Big"));
    EXPECT_FALSE(parse_status_code("HTTP/1.1 -1"));
    EXPECT_FALSE(parse_status_code("HTTP/1.1"));
    EXPECT_FALSE(parse_status_code(""));
    EXPECT_FALSE(parse_status_code("HTTP/1.1 2OO OK"));
}

TEST(HttpLines, HeaderFraming) {
    BodyFraming f;
    EXPECT_TRUE(f.take_header_line("Content-Length: 12\r\n"));
    EXPECT_EQ(f.content_length, 12u);
    EXPECT_TRUE(f.take_header_line("content-length:+13  \r\n"));
    EXPECT_EQ(f.content_length, 13u);
    EXPECT_TRUE(f.take_header_line("Content-Length: twelve\r\n"));
    EXPECT_FALSE(f.content_length);
    EXPECT_TRUE(f.take_header_line("Content-Length: 18446744073709551616\r\n"));
    EXPECT_FALSE(f.content_length);
    EXPECT_TRUE(f.take_header_line("X: chunked\r\n")); // shorter than 15 bytes
    EXPECT_FALSE(f.chunked);
    EXPECT_TRUE(f.take_header_line("Transfer-Encoding: gzip, CHUNKED\r\n"));
    EXPECT_TRUE(f.chunked);
    EXPECT_TRUE(f.take_header_line("Transfer-Encoding: identity\r\n"));
    EXPECT_TRUE(f.chunked); // never cleared
    EXPECT_FALSE(f.take_header_line("\r\n"));
    EXPECT_FALSE(f.take_header_line(" \t\r\n"));
    EXPECT_FALSE(f.take_header_line(""));
}

TEST(HttpLines, ChunkSizes) {
    EXPECT_EQ(parse_chunk_size("1000;name=value\r\n"), 4096u);
    EXPECT_EQ(parse_chunk_size("  a \r\n"), 10u);
    EXPECT_EQ(parse_chunk_size("+FF\r\n"), 255u);
    EXPECT_EQ(parse_chunk_size("0\r\n"), 0u);
    EXPECT_FALSE(parse_chunk_size("1000 ;x\r\n"));
    EXPECT_FALSE(parse_chunk_size("\r\n"));
    EXPECT_FALSE(parse_chunk_size(""));
    EXPECT_FALSE(parse_chunk_size("g\r\n"));
    EXPECT_FALSE(parse_chunk_size("10000000000000000\r\n"));
}

TEST(HttpLines, ChunkedBodies) {
    EXPECT_EQ(decode_chunked("4\r\nWiki\r\n5;x\r\npedia\r\n0\r\n\r\n"), "Wikipedia");
    EXPECT_EQ(decode_chunked("0\r\n"), "");
    EXPECT_FALSE(decode_chunked("4\r\nWik"));
    EXPECT_FALSE(decode_chunked("4\r\nWikiXX0\r\n\r\n"));
    EXPECT_FALSE(decode_chunked("z\r\n"));
    EXPECT_FALSE(decode_chunked("ffffffffffffffff\r\nab\r\n"));
}

TEST(HttpLines, LimitTexts) {
    EXPECT_EQ(seconds_text(std::chrono::seconds(60)), "60s");
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(1500)), "1.5s");
    EXPECT_EQ(seconds_text(std::chrono::milliseconds(250)), "0.25s");
}

TEST(DownloadProgress, Percent) {
    EXPECT_FALSE(download_percent(10, std::nullopt));
    EXPECT_FALSE(download_percent(10, 0));
    EXPECT_EQ(download_percent(50, 100), 47.5);
    EXPECT_EQ(download_percent(100, 100), 95.0);
    EXPECT_EQ(download_percent(150, 100), 95.0);
}

} // namespace
} // namespace orvan::updater
