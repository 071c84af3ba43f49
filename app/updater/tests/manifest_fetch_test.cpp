#include "updater/manifest_fetch.hpp"

#include "api/open.hpp"
#include "update_server.hpp"
#include "updater/build_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvan::updater {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr std::string_view kManifest = R"({"version":"0.7.0","notes":"n"})";

class ManifestFetch : public ::testing::Test {
protected:
    void SetUp() override {
        auto core = api::open_ephemeral_core(dir.path());
        ASSERT_TRUE(core);
        slot.offer(std::move(*core));
        settings.limits.manifest_timeout = 10s;
        server.put("latest.json", kManifest);
    }
    void TearDown() override { ::unsetenv("ORVAN_UPDATE_URL"); }

    std::expected<UpdateManifest, std::string> fetch(const std::string& url) {
        ::setenv("ORVAN_UPDATE_URL", url.c_str(), 1);
        return runtime.block_on(fetch_manifest(slot, settings));
    }
    std::string failure(const std::string& url) {
        auto got = fetch(url);
        EXPECT_FALSE(got) << url;
        return got ? std::string() : got.error();
    }

    TempDir dir;
    api::CoreSlot slot;
    AsyncRuntime runtime{2, 1};
    UpdateServer server;
    UpdaterSettings settings = built_in_settings();
};

TEST_F(ManifestFetch, TheAddressComesFromTheEnvironmentOrTheBuild) {
    ::unsetenv("ORVAN_UPDATE_URL");
    EXPECT_EQ(manifest_url(settings),
              "https://" + std::string(updater::build::kManifestHost) + "/update/latest.json");
    ::setenv("ORVAN_UPDATE_URL", "", 1);
    EXPECT_EQ(manifest_url(settings), "");
    ::setenv("ORVAN_UPDATE_URL", "https://a.example/\xff", 1);
    EXPECT_EQ(manifest_url(settings), settings.manifest_url);
}

TEST_F(ManifestFetch, PlainAndChunkedAnswers) {
    for (const char* options : {"", "chunked=7", "nolen"}) {
        auto got = fetch(server.url("latest.json", options));
        ASSERT_TRUE(got) << options << ": " << got.error();
        EXPECT_EQ(got->version, "0.7.0");
        EXPECT_EQ(got->notes, "n");
    }
    std::string url = "https://u:p@" + server.host() + ":" + std::to_string(server.port()) +
                      server.path("latest.json") + "?channel=stable";
    ASSERT_TRUE(fetch(url));
    auto last = server.requests().back();
    EXPECT_EQ(last["request"], "GET " + server.path("latest.json") + "?channel=stable HTTP/1.1");
    EXPECT_EQ(last["headers"],
              nlohmann::json({"Host: " + server.host(), "User-Agent: Orvan-Updater",
                              "Accept: application/json", "Connection: close"}));
}

TEST_F(ManifestFetch, FailureTexts) {
    const std::string https_only = "协议层: 协议响应异常: 升级探测仅支持 https";
    EXPECT_EQ(failure(""), https_only);
    EXPECT_EQ(failure("HTTPS://" + server.host() + "/latest.json"), https_only);
    EXPECT_EQ(failure("http://" + server.host() + "/latest.json"), https_only);
    EXPECT_EQ(failure("https://bad_host!/latest.json"), "协议层: tls: SNI 主机名非法");
    EXPECT_EQ(failure(server.url("latest.json", "cut=head")),
              "协议层: 协议响应异常: HTTP 响应缺 body");
    EXPECT_EQ(failure(server.url("missing.json")),
              "协议层: 协议响应异常: HTTP 404: 更新清单拉取被拒");
    EXPECT_EQ(failure(server.url("latest.json", "status=302,loc=http%3A%2F%2F127.0.0.1%2Fx.json")),
              "协议层: 协议响应异常: HTTP 302: 更新清单拉取被拒");
    EXPECT_EQ(failure(server.url("latest.json", "len=999")),
              "协议层: 协议响应异常: 清单响应不完整: 收到 31/999");
    EXPECT_TRUE(failure("https://127.0.0.1:1/latest.json").starts_with("协议层: io: "));

    settings.limits.manifest_timeout = 500ms;
    EXPECT_EQ(failure(server.url("latest.json", "stall=status")),
              "协议层: 超时: 清单请求超时（0.5s）");
    EXPECT_EQ(failure(server.url("latest.json", "stall=body")),
              "协议层: 超时: 清单请求超时（0.5s）");
    EXPECT_EQ(failure("https://" + server.host() + ":" + std::to_string(server.stall_port()) +
                      "/latest.json"),
              "协议层: 超时: 清单请求超时（0.5s）");
}

TEST_F(ManifestFetch, BadDocuments) {
    server.put("big.json", R"({"version":"9.9.9","notes":"@PAD@"})");
    EXPECT_EQ(failure(server.url("big.json", "pad=104857600,nolen")),
              "协议层: 协议响应异常: 清单响应超过 1048576 字节上限");
    EXPECT_EQ(failure(server.url("big.json", "pad=104857600")),
              "协议层: 协议响应异常: 清单响应超过 1048576 字节上限");
    server.put("deep.json", std::string(500'000, '['));
    EXPECT_EQ(failure(server.url("deep.json")),
              "latest.json 解析失败: nesting deeper than 64 levels");
    server.put("bad.json", "{\"version\":\"1\",\xff\xfe}");
    EXPECT_TRUE(failure(server.url("bad.json")).starts_with("latest.json 解析失败: "));
    server.put("empty.json", "");
    EXPECT_TRUE(failure(server.url("empty.json")).starts_with("latest.json 解析失败: "));
    server.put("noversion.json", R"({"version":2})");
    EXPECT_EQ(failure(server.url("noversion.json")), "latest.json 缺 version 字段");
}

TEST_F(ManifestFetch, NothingBeforeTheCoreIsOpen) {
    api::CoreSlot empty;
    ::setenv("ORVAN_UPDATE_URL", server.url("latest.json").c_str(), 1);
    auto got = runtime.block_on(fetch_manifest(empty, settings));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "应用核心尚未就绪（主密码解锁前不可用）");
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace orvan::updater
