#include "updater/https_target.hpp"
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

TEST(DownloadProgress, Percent) {
    EXPECT_FALSE(download_percent(10, std::nullopt));
    EXPECT_FALSE(download_percent(10, 0));
    EXPECT_EQ(download_percent(50, 100), 47.5);
    EXPECT_EQ(download_percent(100, 100), 95.0);
    EXPECT_EQ(download_percent(150, 100), 95.0);
}

} // namespace
} // namespace orvan::updater
