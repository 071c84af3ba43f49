/*
 * Compares the pages compiled into the program with the folder named by ORVAN_TEST_PAGES, and pins
 * down by tables of input and result how page uris, the content policy and the inspector port are
 * read. The page tests take their data from embedded_pages(), which they only read, so no test
 * depends on the order of the others. The remaining tests call plain functions with fixed text,
 * without making a web context or a window.
 */
#include "framework/page_files.hpp"
#include "framework/web_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvan::framework {
namespace {

TEST(PageFiles, EveryFileOfTheFolderIsEmbeddedWholeWithItsType) {
    const auto& pages = embedded_pages();
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ORVAN_TEST_PAGES)) {
        if (!entry.is_regular_file())
            continue;
        // Counted on disk and compared with the embedded list after the loop: the lookups show
        // that no file is missing, the equal count that nothing extra was embedded.
        ++count;
        // Embedded paths start at the folder's root with a slash, so assets/test.css below
        // ORVAN_TEST_PAGES is looked up as "/assets/test.css".
        const auto path = "/" + entry.path().lexically_relative(ORVAN_TEST_PAGES).generic_string();
        SCOPED_TRACE(path);
        const EmbeddedFile* file = find_page_file(pages, path);
        ASSERT_NE(file, nullptr);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // A failed inflation holds no value and so compares unequal to the bytes, even for an
        // empty file.
        EXPECT_EQ(inflate_page_file(*file), bytes);
        // Compression can lengthen a tiny file, so the stream may be up to 15 bytes longer than
        // its source.
        EXPECT_LT(file->brotli.size(), bytes.size() + 16);
    }
    EXPECT_EQ(pages.files.size(), count);
    EXPECT_EQ(find_page_file(pages, "/index.html")->content_type, "text/html");
    EXPECT_EQ(find_page_file(pages, "/assets/test-page.js")->content_type, "text/javascript");
    EXPECT_EQ(find_page_file(pages, "/assets/test.css")->content_type, "text/css");
    // One hash per script, in the policy's source form.
    EXPECT_EQ(pages.script_hashes.size(), 2u);
    for (const auto hash : pages.script_hashes) {
        EXPECT_TRUE(hash.starts_with("'sha256-")) << hash;
        // The 8 characters of 'sha256- with its opening quote, 44 of base64 for a 32-byte digest
        // and the closing quote make 53.
        EXPECT_EQ(hash.size(), 53u) << hash;
    }
}

TEST(PageFiles, ACutOrMisSizedStreamIsAnError) {
    const EmbeddedFile* file = find_page_file(embedded_pages(), "/index.html");
    ASSERT_NE(file, nullptr);
    const auto cut = file->brotli.substr(0, file->brotli.size() / 2);
    EXPECT_FALSE(inflate_page_file({file->path, file->content_type, cut, file->size}));
    // The stream is whole here but yields one byte less than the stated size, so reaching the end
    // of the stream is not enough to succeed.
    EXPECT_FALSE(inflate_page_file({file->path, file->content_type, file->brotli, file->size + 1}));
}

TEST(PageFiles, RequestPaths) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    // Query and fragment are dropped and a bare host means the index page. Escapes are decoded as
    // bytes, three of them forming 中, but an escaped slash or NUL, a non-hex digit or a cut escape
    // refuses the whole uri. The host must match entirely: "apps" is not "app".
    const Case cases[] = {
        {"orvan://app/index.html", "/index.html"},
        {"orvan://app/", "/index.html"},
        {"orvan://app", "/index.html"},
        {"orvan://app/index.html#win=reader&mid=17", "/index.html"},
        {"orvan://app/index.html?x=1#y", "/index.html"},
        {"orvan://app/assets/a%20b.js", "/assets/a b.js"},
        {"orvan://app/%E4%B8%AD.html", "/中.html"},
        {"orvan://app/a%2Fb", std::nullopt},
        {"orvan://app/a%00b", std::nullopt},
        {"orvan://app/a%zz", std::nullopt},
        {"orvan://app/a%2", std::nullopt},
        {"orvan://apps/index.html", std::nullopt},
        {"orvan://other/index.html", std::nullopt},
        {"http://app/index.html", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_request_path(c.uri), c.path) << c.uri;
}

TEST(PageFiles, AppPageUris) {
    EXPECT_TRUE(is_app_page_uri("orvan://app/index.html"));
    EXPECT_TRUE(is_app_page_uri("orvan://app/"));
    // Stricter than page_request_path, which maps this same uri to the index page: here the slash
    // that ends the host is required, and it is also what keeps longer hosts beginning with "app"
    // out.
    EXPECT_FALSE(is_app_page_uri("orvan://app"));
    EXPECT_FALSE(is_app_page_uri("orvan://app.evil/"));
    EXPECT_FALSE(is_app_page_uri("orvan://app@evil/"));
    EXPECT_FALSE(is_app_page_uri("orvan://application/"));
    EXPECT_FALSE(is_app_page_uri("http://127.0.0.1/orvan://app/"));
    EXPECT_FALSE(is_app_page_uri("about:blank"));
    EXPECT_EQ(app_page_uri("index.html#win=reader&mid=7"),
              "orvan://app/index.html#win=reader&mid=7");
    EXPECT_EQ(app_page_uri("/splash.html"), "orvan://app/splash.html");
}

TEST(PageFiles, ThePolicyGainsTheScriptHashes) {
    const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
    // The hashes are appended to script-src alone, in the order given. 'unsafe-inline' may stay
    // beside them, since browsers that support hashes ignore it in a directive that has one.
    EXPECT_EQ(page_policy(kPagePolicy, hashes),
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-AAA=' "
              "'sha256-BBB='; style-src 'self' 'unsafe-inline'; img-src 'self' orvan-img: data: "
              "blob:; frame-src 'self' data: http: https:");
    // Without any script, 'unsafe-inline' would let inline scripts run: it goes.
    EXPECT_EQ(page_policy(kPagePolicy, {}),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
              "'self' orvan-img: data: blob:; frame-src 'self' data: http: https:");
    // 'self' is added where missing, and a missing directive is made.
    EXPECT_EQ(page_policy(" default-src 'none' ;;", hashes),
              "default-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

TEST(InspectorPort, TheEnvironmentValueIsAPortOrNothing) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // The limit is tested after each digit: "65536" fails at its last one, and the row of twenty
    // nines stops at the fifth, with 99999, long before the sum could wrap. Only outer white space
    // is trimmed, so the gap in "92 22" counts as a bad character.
    const Case cases[] = {{"9222", 9222},
                          {"  9222\t", 9222},
                          {"+9222", 9222},
                          {"09222", 9222},
                          {"0", 0},
                          {"65535", 65535},
                          {"65536", std::nullopt},
                          {"-1", std::nullopt},
                          {"92 22", std::nullopt},
                          {"", std::nullopt},
                          {"+", std::nullopt},
                          {"0x10", std::nullopt},
                          {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(parse_inspector_port(c.text), c.port) << '"' << c.text << '"';
}

} // namespace
} // namespace orvan::framework
