#include "mail/attachments.hpp"
#include "mail/body.hpp"
#include "mail/message_reader.hpp"
#include "mail/mime_parser.hpp"
#include "mail/sanitizer.hpp"
#include "reading_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvan::mail {
namespace {

// The e-mail test messages of Python's standard library (Debian package
// libpython3.11-testsuite, installed by scripts/setup): real-world oddities
// such as unclosed parts, shared boundaries, message/rfc822 and odd charsets.
const std::filesystem::path kCorpus = "/usr/lib/python3.11/test/test_email/data";

// Mail of the kind that bulk senders and old mail programs sent, shaped on
// messages of a public spam corpus.
const std::filesystem::path kReading =
    std::filesystem::path(ORVAN_SOURCE_DIR) / "core/mail/tests/data/reading";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_corpus(const std::string& name) {
    std::ifstream in(kCorpus / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> corpus_names() {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(kCorpus))
        return names;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("msg_") && name.ends_with(".txt"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void expect_read_soundly(const std::string& raw) {
    EXPECT_EQ(testing::check_readings(raw), std::vector<std::string>{});
    (void)looks_like_raw_mime(raw);
    // Messages cut short anywhere (a broken download) must read as well.
    for (std::size_t k = 1; k < 8; ++k) {
        std::string_view cut = std::string_view(raw).substr(0, raw.size() * k / 8);
        EXPECT_EQ(testing::check_readings(cut), std::vector<std::string>{})
            << "cut at " << k << "/8";
    }
}

TEST(Corpus, EveryMessageIsRead) {
    auto names = corpus_names();
    ASSERT_GE(names.size(), 40u) << kCorpus << " is missing: run ./scripts/setup";
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        expect_read_soundly(read_corpus(name));
    }
}

// Pages sent as mail read as their page shows them: the text a person sees,
// never the code of their scripts, the markup or the tail of a tag.
TEST(Corpus, HtmlPagesReadAsTheyShow) {
    struct Case {
        std::string file;
        std::string text; // the text body (what the text view and search see)
        std::vector<std::string> page_has;
        std::vector<std::string> page_lacks;
    };
    const Case cases[] = {
        // A body without a type that is a whole page, a script first.
        {"untyped_html_script.eml",
         "Spring plant sale this Saturday\n\n\u2022  Seedlings from our members\n"
         "\u2022  Herbs and roses\nWrite to us",
         {"<i>Spring plant sale this Saturday</i>",
          "href=\"mailto:club@garden.example?subject=Sale\""},
         {"Filtered", "script", "SCRIPT"}},
        // A page whose every word a script would write shows nothing, as
        // with scripts off: no code and no screens of empty lines.
        {"untyped_html_script_only.eml", "", {}, {"nocontextmenu", "go()", "unescape", "<p>"}},
        // A quoted value holding ">" does not end the body tag early.
        {"tag_tail_body.eml",
         "Directory 8.0 is out.\n\n    Every entry was checked by hand this month.\r\n"
         "  Write to us if yours is missing, and g\u00FCnaydin to all readers.",
         {"Directory 8.0 is out.", "background-color: #CECFFF"},
         {"topmargin", "leftmargin", "Directory 6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string raw = read_file(kReading / c.file);
        ASSERT_FALSE(raw.empty());
        expect_read_soundly(raw);
        MessageContent content = read_message(raw);
        EXPECT_EQ(content.text, c.text);
        ASSERT_TRUE(content.html);
        std::string page = sanitize_html(*content.html);
        for (const auto& has : c.page_has)
            EXPECT_NE(page.find(has), std::string::npos) << has << "\n" << page;
        for (const auto& lacks : c.page_lacks)
            EXPECT_EQ(page.find(lacks), std::string::npos) << lacks << "\n" << page;
    }
}

TEST(Corpus, ExtractsKnownBodies) {
    if (corpus_names().empty())
        GTEST_SKIP() << "corpus missing";
    EXPECT_EQ(extract_text_body(read_corpus("msg_04.txt")),
              "a simple kind of mirror\r\nto reflect upon our own\r\n"
              "a simple kind of mirror\r\nto reflect upon our own");
    EXPECT_EQ(extract_text_body(read_corpus("msg_07.txt")),
              "Hi there,\r\n\r\nThis is the dingus fish.");

    // Quoted-printable in iso-8859-1 (read as windows-1252), base64 plain parts.
    std::string lyrics = read_corpus("msg_10.txt");
    EXPECT_EQ(extract_text_body(lyrics), "This is a 7bit encoded message.\r\n"
                                         "This is a Base64 encoded message.\r\n"
                                         "This is a Base64 encoded message.\r\n"
                                         "This has no Content-Transfer-Encoding: header.");
    EXPECT_EQ(extract_html_body(lyrics), "\u00A1This is a Quoted Printable encoded message!\r\n");

    // The alternative shares its parent's boundary: the delimiter lines decide,
    // so the nested parts read as parts of the outer level.
    std::string shared = read_corpus("msg_15.txt");
    EXPECT_EQ(extract_text_body(shared), "Some removed test.");
}

TEST(Corpus, ListsKnownAttachments) {
    if (corpus_names().empty())
        GTEST_SKIP() << "corpus missing";
    auto dingus = list_attachments(read_corpus("msg_07.txt"));
    ASSERT_EQ(dingus.size(), 1u);
    // 3512 decoded bytes, as Python's email package counts them.
    EXPECT_EQ(dingus[0], (AttachmentInfo{"dingusfish.gif", "image/gif", "2", "base64", std::nullopt,
                                         3512, false}));

    EXPECT_TRUE(list_attachments(read_corpus("msg_04.txt")).empty());

    auto drafts = list_attachments(read_corpus("msg_36.txt"));
    ASSERT_EQ(drafts.size(), 3u);
    EXPECT_EQ(drafts[0].part_path, "1");
    EXPECT_EQ(drafts[0].mime_type, "application/octet-stream");
    EXPECT_EQ(drafts[1].part_path, "2.1");
    EXPECT_EQ(drafts[2].part_path, "2.2");
    EXPECT_EQ(drafts[2].mime_type, "Message/External-body");
    EXPECT_EQ(drafts[2].filename, "draft-ietf-mboned-mix-00.txt");
}

} // namespace
} // namespace orvan::mail
