/*
 * Fetches images from a loopback HTTP server through a real core on a temporary data folder, then
 * looks at what was cached, served or refused. The fixture opens the core and runs each command to
 * its end on the core's runtime, so a test reads as plain sequential code. A fetch yields a hash
 * derived from the address; that hash names the file under img-cache and is what serve_image_cache
 * takes to give the bytes back. Because the usual address policy refuses loopback, fetches use
 * options that allow it unless a test passes its own.
 */
#include "api/accounts.hpp"
#include "api/images.hpp"
#include "api/open.hpp"
#include "crypto/tests/temp_dir.hpp"
#include "protocol/tests/http_test_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvan::testing::http_response;
using orvan::testing::HttpStep;
using orvan::testing::HttpTestServer;

// Readable text that would show up in any file written without encryption, which is what
// found_in_clear searches for.
const std::string kMarker = "pixel-data-that-must-never-lie-in-clear";
// The signature alone makes the bytes count as a PNG; what follows is no real image data. The test
// therefore relies on the type being recognised from the first bytes, not on decoding.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + kMarker;

class RemoteImages : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_ephemeral_core(dir.path());
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
    }
    template <class T> T run(asio::awaitable<T> task) {
        return core->runtime().block_on(std::move(task));
    }
    // The loopback test server stands in for a public host.
    static protocol::ImageFetchOptions loopback_allowed() {
        protocol::ImageFetchOptions options;
        options.allow = [](const asio::ip::address& a) { return a.is_loopback(); };
        options.hop_timeout = 5s;
        options.setup_timeout = 5s;
        return options;
    }
    // Errors come back as plain text here, not as an ApiError, so tests compare them directly and
    // never call text() on them.
    std::expected<RemoteImageDto, std::string>
    fetch(const std::string& url, std::optional<std::int64_t> account = std::nullopt,
          protocol::ImageFetchOptions options = loopback_allowed()) {
        return run(fetch_remote_image(core, url, account, std::move(options)));
    }
    std::string url(const HttpTestServer& server, const std::string& path = "/i.png") const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    // The handler answers each request alike and ignores its text. Body and type are moved into it
    // because it is called later, after this function has returned.
    static HttpTestServer::Handler answer(std::string body, std::string type = "image/png") {
        return [body = std::move(body), type = std::move(type)](const std::string&) {
            return std::vector<HttpStep>{{http_response(200, {"Content-Type: " + type}, body)}};
        };
    }
    // Whether any file under the data folder holds these bytes.
    bool found_in_clear(const std::string& needle) const {
        // The search covers the whole data folder, so a copy in the database or a leftover
        // temporary file would be found as well as one in the cache.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string data(std::istreambuf_iterator<char>(in), {});
            if (data.find(needle) != std::string::npos)
                return true;
        }
        return false;
    }

    // Declared before the core so that it is destroyed after it: the core is let go while its data
    // folder still exists.
    crypto::testing::TempDir dir;
    std::shared_ptr<AppCore> core;
};

TEST_F(RemoteImages, FetchedImageIsCachedSealedAndServedByItsOwnType) {
    // The server claims JPEG for PNG bytes, so the type served later tells which of the two was
    // believed.
    HttpTestServer server(answer(kPng, "image/jpeg"));
    const auto address = url(server);
    auto got = fetch("  " + address + "\n");
    ASSERT_TRUE(got) << got.error();
    // The key is that of the bare address: the blanks and the line break around it are dropped
    // before hashing.
    EXPECT_EQ(got->hash, image_cache_key(address));
    EXPECT_EQ(got->size, kPng.size());
    EXPECT_EQ(to_json(*got).dump(),
              R"({"hash":")" + got->hash + R"(","size":)" + std::to_string(kPng.size()) + "}");
    EXPECT_TRUE(fs::exists(dir.path() / "img-cache" / got->hash));
    EXPECT_FALSE(found_in_clear(kMarker));

    const auto served = serve_image_cache(core.get(), got->hash);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "image/png"); // the bytes, not the server's claim
    EXPECT_EQ(std::string(served.body.begin(), served.body.end()), kPng);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "max-age=604800"}};
    EXPECT_EQ(served.headers, headers);

    // An empty key, one that is no hash and one that points out of the cache folder get the same
    // answer as an image that was never fetched.
    for (const auto* none : {"", "zz", "../orvan.db"}) {
        const auto missing = serve_image_cache(core.get(), none);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(std::string(missing.body.begin(), missing.body.end()), "orvan-img: not cached");
    }
    EXPECT_EQ(serve_image_cache(nullptr, got->hash).status, 404);
}

TEST_F(RemoteImages, RefusalsAndTheirTexts) {
    HttpTestServer empty(answer(""));
    HttpTestServer html(answer("<html><script>", "image/png"));
    HttpTestServer good(answer(kPng));
    // The broken "ftp" address loses its line break first and is then refused for its scheme. The
    // HTML answer is refused for its bytes although its header says image/png.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "配置缺失或非法: 图片代理仅支持 http/https 地址"},
        {"   ", "配置缺失或非法: 图片代理仅支持 http/https 地址"},
        {"file:///etc/passwd", "配置缺失或非法: 图片代理仅支持 http/https 地址"},
        {"ftp\r\n://127.0.0.1/a.png", "配置缺失或非法: 图片代理仅支持 http/https 地址"},
        {url(empty), "远程图片为空"},
        {url(html), "协议层: 协议响应异常: 远程内容不是可识别的图片格式"},
    };
    for (const auto& [address, text] : cases) {
        auto got = fetch(address);
        ASSERT_FALSE(got) << address;
        EXPECT_EQ(got.error(), text) << address;
    }
    // A refused answer leaves no cache file behind, so it cannot be served later as an image.
    EXPECT_FALSE(fs::exists(dir.path() / "img-cache" / image_cache_key(url(empty))));

    // Without the test's policy: loopback is refused before any connection.
    auto refused = fetch(url(good), std::nullopt, {});
    // Empty options bring back the standard address policy. The connection count proves that the
    // refusal came before the server was contacted.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "协议层: 协议响应异常: 图片地址指向本机、内网或保留地址，已拒绝（127.0.0.1）");
    EXPECT_EQ(good.connections(), 0);

    // A proxy that cannot be reached: no way around it.
    core->replace_proxy(protocol::ProxyConfig{
        protocol::ProxyMode::Custom,
        protocol::CustomProxy{protocol::ProxyKind::Socks5, "127.0.0.1", 1, {}, {}}});
    // With the proxy out of reach the fetch fails. The count staying at zero shows that it did not
    // fall back to a direct connection, which would reveal the user's own address.
    EXPECT_FALSE(fetch(url(good)));
    EXPECT_EQ(good.connections(), 0);
}

TEST_F(RemoteImages, AddressesAreReadAsTheBrowserReadsThem) {
    // A scheme in capitals and an address broken over lines (a folded
    // attribute value) name the image the page was shown: one cache file.
    HttpTestServer server(answer(kPng));
    const auto address = url(server);
    const auto port = std::to_string(server.port());
    for (const std::string& written :
         {"HTTP://127.0.0.1:" + port + "/i.png", "http://127.0.0.1:" + port + "/i\r\n.png",
          "Http://127.0.0.1:\t" + port + "/i.png"}) {
        auto got = fetch(written);
        ASSERT_TRUE(got) << written << ": " << got.error();
        EXPECT_EQ(got->hash, image_cache_key(address)) << written;
    }
    // Line breaks go and blanks are encoded: no header can be slipped into
    // the request.
    auto injected = fetch(address + "\r\nHost: evil.example");
    ASSERT_TRUE(injected) << injected.error();
    const auto requests = server.requests();
    // Three spellings and the injected address make four requests. A fetch thus asks the server
    // again even when the address already has a cache file.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests.back().starts_with("GET /i.pngHost:%20evil.example HTTP/1.1\r\n"))
        << requests.back();
    EXPECT_EQ(requests.back().find("\r\nHost: evil"), std::string::npos) << requests.back();
    for (const auto& request : requests)
        EXPECT_TRUE(request.starts_with("GET /i.png")) << request;
}

// Cached images are tied to the account that loaded them, and deleting the account with its data
// removes just those.
TEST_F(RemoteImages, PurgingAnAccountRemovesTheImagesItLoaded) {
    AccountConfigDto cfg;
    cfg.provider = "imap";
    cfg.auth_type = "password";
    cfg.email = "user@example.org";
    cfg.imap_host = "imap.example.org";
    cfg.imap_port = 993;
    cfg.imap_security = "tls";
    cfg.smtp_host = "smtp.example.org";
    cfg.smtp_port = 587;
    cfg.smtp_security = "starttls";
    auto account = run(add_account(core, cfg, "pw"));
    ASSERT_TRUE(account) << account.error().text();
    HttpTestServer server(answer(kPng));
    // The two paths must differ: the cache file is named after the address, so one shared address
    // would give both accounts the same file.
    auto mine = fetch(url(server, "/mine.png"), *account);
    auto other = fetch(url(server, "/other.png"), *account + 1);
    ASSERT_TRUE(mine && other);
    auto purged = run(delete_account(core, *account, true));
    ASSERT_TRUE(purged) << purged.error().text();
    EXPECT_FALSE(fs::exists(dir.path() / "img-cache" / mine->hash));
    EXPECT_TRUE(fs::exists(dir.path() / "img-cache" / other->hash));
}

} // namespace
} // namespace orvan::api
