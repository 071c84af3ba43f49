#include "updater/manifest.hpp"

#include "common/text.hpp"

#include <gtest/gtest.h>

namespace orvan::updater {
namespace {

TEST(Manifest, FieldsAreNormalised) {
    auto m = read_manifest(R"({"version":" v1.4.0 ","notes":"  keep  ","pub_date":" 2026 ",
        "min_version":" 0.5 ","url":" https://orvan.app/p ","sha256":" ABCDEF ",
        "signature":"\n sig \n","other":1})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.4.0");
    EXPECT_EQ(m->notes, "  keep  ");
    EXPECT_EQ(m->pub_date, "2026");
    EXPECT_EQ(m->min_version, "0.5");
    EXPECT_EQ(m->url, "https://orvan.app/p");
    EXPECT_EQ(m->sha256, "abcdef");
    EXPECT_EQ(m->signature, "sig");
    EXPECT_EQ(signed_text(*m), "https://orvan.app/p\nabcdef\n1.4.0\n2026");
}

TEST(Manifest, VersionAndNotesForms) {
    struct Case {
        std::string body;
        std::string version;
        std::string notes;
    };
    const Case cases[] = {
        {R"({"version":"vV1.2"})", "1.2", ""},
        {R"({"version":"Vv1.2"})", "v1.2", ""},
        {"{\"version\":\"\\u3000v2\\u00a0\"}", "2", ""}, // Unicode white space
        {R"({"version":"1","notes":null})", "1", ""},
        {R"({"version":"1","notes":["a", 1, {"b": true}]})", "1", R"(["a",1,{"b":true}])"},
        {R"({"version":"1","notes":3.5})", "1", "3.5"},
        {R"({"version":"1","notes":false})", "1", "false"},
        {R"({"version":"1","sha256":7,"url":null})", "1", ""},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(c.body);
        ASSERT_TRUE(m) << c.body << ": " << m.error();
        EXPECT_EQ(m->version, c.version) << c.body;
        EXPECT_EQ(m->notes, c.notes) << c.body;
    }
}

TEST(Manifest, RefusedDocuments) {
    const std::string missing = "latest.json 缺 version 字段";
    struct Case {
        std::string body;
        std::string error_prefix;
    };
    const Case cases[] = {
        {R"({"version":1.4})", missing},
        {R"({"version":"  "})", missing},
        {R"({"version":"vvv"})", missing},
        {R"({"notes":"x"})", missing},
        {R"(["version","1.0"])", missing}, // not an object: no keys
        {R"("1.0")", missing},
        {"", "latest.json 解析失败: "},
        {"{\"version\":\"1\"", "latest.json 解析失败: "},
        {"{\"version\":\"1\"} trailing", "latest.json 解析失败: "},
        {"{\"version\":1e400}", "latest.json 解析失败: "},
        // Invalid UTF-8 arrives replaced by U+FFFD: outside a string it is no JSON.
        {utf8_lossy("{\"version\":\"1\",\xff:1}"), "latest.json 解析失败: "},
        {std::string(100'000, '[') + std::string(100'000, ']'), "latest.json 解析失败: "},
        {R"({"version":"1","notes":)" + std::string(65, '[') + std::string(65, ']') + "}",
         "latest.json 解析失败: "},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(c.body);
        ASSERT_FALSE(m) << c.body.substr(0, 80);
        EXPECT_TRUE(m.error().starts_with(c.error_prefix)) << m.error();
    }
    auto deep = read_manifest(std::string(100'000, '['));
    EXPECT_NE(deep.error().find("nesting deeper than 64 levels"), std::string::npos)
        << deep.error();
    // Nesting up to the limit is a document like any other.
    auto nested = read_manifest(R"({"version":"1","notes":)" + std::string(63, '[') +
                                std::string(63, ']') + "}");
    EXPECT_TRUE(nested) << nested.error();
}

TEST(Manifest, InvalidUtf8InsideAStringIsKeptReplaced) {
    auto m = read_manifest(utf8_lossy("{\"version\":\"1.\xff\",\"notes\":\"a\xc3\"}"));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.\xEF\xBF\xBD");
    EXPECT_EQ(m->notes, "a\xEF\xBF\xBD");
}

TEST(Versions, ParseAndCompare) {
    EXPECT_EQ(parse_version(""), std::vector<std::uint64_t>{0});
    EXPECT_EQ(parse_version(" vV1.2.3-beta "), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(parse_version("1.x.5"), (std::vector<std::uint64_t>{1, 0, 5}));
    EXPECT_EQ(parse_version("-1.2"), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(parse_version("18446744073709551615.18446744073709551616"),
              (std::vector<std::uint64_t>{18446744073709551615ull, 0}));
    std::string hundred_parts;
    for (int i = 0; i < 100; ++i)
        hundred_parts += (i ? "." : "") + std::to_string(i % 7);
    EXPECT_EQ(parse_version(hundred_parts).size(), 100u);

    using std::strong_ordering;
    struct Case {
        const char* a;
        const char* b;
        strong_ordering expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", strong_ordering::equal},
        {"1.10", "1.9", strong_ordering::greater},
        {"v2", "2.0.0", strong_ordering::equal},
        {"1.2.3-beta", "1.2.3", strong_ordering::equal},
        {"1.x.5", "1.0.5", strong_ordering::equal},
        {"", "0", strong_ordering::equal},
        {"0.6.0", "0.7.0", strong_ordering::less},
        {"-1.0", "0.6.0", strong_ordering::less},
        {"0.6.0.0.0.0.0.0.0.1", "0.6.0", strong_ordering::greater},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(hundred_parts, hundred_parts), strong_ordering::equal);
}

TEST(Versions, OfferAndForced) {
    UpdateManifest m;
    m.version = "0.6.0";
    EXPECT_FALSE(update_offer(m, "0.6.0"));
    m.version = "0.5.9";
    EXPECT_FALSE(update_offer(m, "0.6.0"));

    m.version = "0.7.0";
    m.notes = "n";
    m.url = "https://orvan.app/p";
    auto offer = update_offer(m, "0.6.0");
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->forced);
    EXPECT_EQ(
        offer->to_json().dump(),
        R"({"version":"0.7.0","notes":"n","url":"https://orvan.app/p","forced":false,"minVersion":""})");
    m.min_version = "0.6.1";
    EXPECT_TRUE(update_offer(m, "0.6.0")->forced);
    m.min_version = "0.6.0";
    EXPECT_FALSE(update_offer(m, "0.6.0")->forced);
}

} // namespace
} // namespace orvan::updater
