/*
 * Checks which parts of a raw message are listed as attachments and what is recorded about each.
 * The messages are built inline with bare LF and mostly without a top-level header, so a first
 * line such as "--b" must be enough to make the input multipart. Whole messages go through
 * list_attachments, while header_param and parse_part_headers are also called directly on single
 * header values and lines. Where has_attachments is checked too, it must agree with whether the
 * list is empty. The tests share no state and can run in any order.
 */
#include "mail/attachments.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

// Keeps the list's order, so that one comparison checks both which parts are listed and how they
// are numbered.
std::vector<std::string> paths(const std::vector<AttachmentInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.part_path);
    return out;
}

TEST(Attachments, NumbersPartsLikeImap) {
    // A part takes a number even when it is not listed: the text/plain body is part 3, so the
    // message after it is "4". The alternative container is part 2 and only its children appear,
    // as 2.1 and 2.2. The attached message is listed whole, and the GIF inside it gets no entry of
    // its own.
    std::string mixed = "Content-Type: multipart/mixed; boundary=b1\n\n"
                        "--b1\nContent-Type: application/pdf\n\n%PDF\n"
                        "--b1\nContent-Type: multipart/alternative; boundary=b2\n\n"
                        "--b2\nContent-Type: image/png\n\nPNG\n"
                        "--b2\nContent-Type: text/calendar\n\nBEGIN\n"
                        "--b2--\n"
                        "--b1\nContent-Type: text/plain\n\nbody\n"
                        "--b1\nContent-Type: message/rfc822\n\n"
                        "--inner\nContent-Type: image/gif\n\nGIF\n--inner--\n"
                        "--b1--\n";
    auto list = list_attachments(mixed);
    EXPECT_EQ(paths(list), (std::vector<std::string>{"1", "2.1", "2.2", "4"}));
    EXPECT_EQ(list[3].mime_type, "message/rfc822");
    EXPECT_TRUE(has_attachments(mixed));
}

TEST(Attachments, DescribesEachPart) {
    // Six parts give five entries: the last, an inline text/html, is left out although it has a
    // file name, while the text/plain before it is listed because its disposition says attachment.
    std::string raw = "--b\n\nno headers\n"
                      "--b\nContent-Type: image/png\nContent-Disposition: inline\n"
                      "Content-ID: <img1@x>\nContent-Transfer-Encoding: BASE64\n\naGVs\nbG8=\n"
                      "--b\nContent-Type: image/png\n"
                      "Content-Disposition: inline; filename=attachment.png\n\nx\n"
                      "--b\nContent-Type: application/x-thing\n"
                      "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a\nend\n"
                      "--b\nContent-Type: text/plain\nContent-Disposition: attachment; "
                      "filename=notes.txt\n\nnotes\n"
                      "--b\nContent-Type: text/html\nContent-Disposition: inline; "
                      "filename=page.html\n\n<p>x</p>\n"
                      "--b--\n";
    auto list = list_attachments(raw);
    // Must stop the test on a wrong count, as the checks below index up to list[4].
    ASSERT_EQ(list.size(), 5u);

    // Without headers a part is recorded as application/octet-stream and 7bit; "no headers" is 10
    // bytes.
    EXPECT_EQ(list[0], (AttachmentInfo{"", "application/octet-stream", "1", "7bit", std::nullopt,
                                       10, false}));
    // The size is that of the decoded data: "aGVs" and "bG8=" give "hello", 5 bytes. The encoding
    // is lower-cased and the content id loses its angle brackets.
    EXPECT_EQ(list[1], (AttachmentInfo{"", "image/png", "2", "base64", "img1@x", 5, true}));
    EXPECT_EQ(list[2].filename, "attachment.png");
    EXPECT_FALSE(list[2].is_inline); // "attachment" in the file name counts
    EXPECT_EQ(list[3].transfer_encoding, "x-uuencode");
    EXPECT_EQ(list[3].size, 16); // raw body: "begin 644 a\r\nend"
    EXPECT_EQ(list[4],
              (AttachmentInfo{"notes.txt", "text/plain", "5", "7bit", std::nullopt, 5, false}));
}

TEST(Attachments, DecodesFileNames) {
    struct Case {
        std::vector<std::string> headers;
        std::string filename;
    };
    // The GBK bytes C4 E3 BA C3 and the UTF-8 form give the same name, and under an unknown
    // charset %41 still becomes "A". A % without two hex digits after it stays, as in "100%.txt".
    // filename* beats filename in either order, and the name of Content-Type serves only when the
    // disposition gives none. Numbered pieces such as filename*0* do not count as a file name.
    const Case cases[] = {
        {{"Content-Disposition: attachment; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.txt"}, "你好.txt"},
        {{"Content-Disposition: attachment; filename*=gbk''%C4%E3%BA%C3.txt"}, "你好.txt"},
        {{"Content-Disposition: attachment; filename*=xyz''%41.txt"}, "A.txt"},
        {{"Content-Disposition: attachment; filename*=utf-8''100%.txt"}, "100%.txt"},
        {{"Content-Disposition: attachment; filename=plain.txt; filename*=utf-8''ext.txt"},
         "ext.txt"},
        {{"Content-Disposition: attachment; filename*=utf-8''ext.txt; filename=plain.txt"},
         "ext.txt"},
        {{"Content-Disposition: attachment; filename*=utf-8'en'%E4%BD%A0.txt"},
         "utf-8'en'%E4%BD%A0.txt"},
        {{"Content-Disposition: attachment;", " filename=\"=?UTF-8?B?5L2g5aW9LnR4dA==?=\""},
         "你好.txt"},
        {{"Content-Type: application/pdf; name=\"=?gb2312?B?xOO6ww==?=.pdf\"",
          "Content-Disposition: attachment"},
         "你好.pdf"},
        {{"Content-Type: application/pdf; name=a.pdf"}, "a.pdf"},
        {{"Content-Type: application/pdf"}, ""},
        {{"Content-Type: application/pdf; name=fallback.pdf",
          "Content-Disposition: attachment; filename*0*=utf-8''%E4%BD%A0; "
          "filename*1*=%E5%A5%BD.txt"},
         "fallback.pdf"},
        {{"Content-Disposition: attachment; filename*0*=utf-8''%E4%BD%A0"}, ""},
        {{"Content-Disposition: attachment; filename=\"a;b.txt\""}, "a"},
        {{"Content-Disposition: attachment; filenames=x"}, ""},
        // A later disposition without a file name clears the earlier one.
        {{"Content-Disposition: attachment; filename=a.txt", "Content-Disposition: attachment"},
         ""},
    };
    for (const auto& c : cases) {
        std::string raw = "--b\n";
        // Headers are added as written, one per line, so an entry that begins with a space
        // continues the header before it.
        for (const auto& h : c.headers)
            raw += h + "\n";
        raw += "\nbody\n--b--\n";
        auto list = list_attachments(raw);
        ASSERT_EQ(list.size(), 1u) << raw;
        EXPECT_EQ(list[0].filename, c.filename) << raw;
    }
}

TEST(Attachments, ReadsHeaderParameters) {
    EXPECT_EQ(header_param(" attachment; FILENAME = \"x.txt\" ", "filename"), "x.txt");
    EXPECT_EQ(header_param("filename=first.txt", "filename"), "first.txt");
    // An empty quoted value counts as absent, the last of two equal names wins, and asking for
    // "filename" also finds "filename*".
    EXPECT_EQ(header_param("a; filename=\"\"", "filename"), std::nullopt);
    EXPECT_EQ(header_param("a; filename=1; filename=2", "filename"), "2");
    EXPECT_EQ(header_param("a; filename* = \"x\"", "filename"), "x");

    // Doubled angle brackets are all removed, and neither header names nor the disposition depend
    // on case.
    auto h = parse_part_headers({"Content-ID:  <<a@b>> ", "content-disposition: INLINE"});
    EXPECT_EQ(h.content_id, "a@b");
    EXPECT_TRUE(h.says_inline);
    EXPECT_FALSE(h.says_attachment);
    EXPECT_EQ(parse_part_headers({"Content-ID: <>"}).content_id, "");
}

TEST(Attachments, ListsSinglePartInputs) {
    const std::string pdf = "Content-Type: application/pdf; name=a.pdf\n"
                            "Content-Transfer-Encoding: base64\n\nJVBE\nRg==\n";
    auto list = list_attachments(pdf);
    ASSERT_EQ(list.size(), 1u);
    // A message that is itself the attachment has an empty path. "JVBE" and "Rg==" decode to
    // "%PDF", hence size 4.
    EXPECT_EQ(list[0],
              (AttachmentInfo{"a.pdf", "application/pdf", "", "base64", std::nullopt, 4, false}));

    // Ten lines in front put Content-Type on the eleventh, where it is no longer found; the same
    // type on the first line is listed.
    std::string ten_headers;
    for (int i = 0; i < 10; ++i)
        ten_headers += "X-H" + std::to_string(i) + ": v\n";
    struct Case {
        std::string raw;
        bool listed;
    };
    // Plain text is the body unless its disposition says attachment, and a type without a slash is
    // listed. A whole message without a type is not listed, unlike a typeless part of a multipart.
    // A delimiter line outweighs a declared application/pdf: only the text/plain part inside is
    // judged.
    const Case cases[] = {
        {"Content-Type: text/plain\n\nhello\n", false},
        {"Content-Type: text/plain\nContent-Disposition: attachment\n\nhello\n", true},
        {"Content-Type: text\n\nshort type\n", true},
        {"Subject: no type\n\nhello\n", false},
        {ten_headers + "Content-Type: application/pdf\n\nx\n", false},
        {"Content-Type: application/pdf\n\nx\n", true},
        {"--b\nContent-Type: text/plain\n\nx\n--b\nContent-Type: text/html\n\ny\n--b--\n", false},
        {"Content-Type: application/pdf\n\n--b\nContent-Type: text/plain\n\nx\n--b--\n", false},
        // A reply chain read as multipart: its part has no type and is listed.
        {"Hi\n-----Original-----\nFrom: a\n\nq\n-----Original-----\nold\n", true},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list_attachments(c.raw).empty(), !c.listed) << c.raw;
        EXPECT_EQ(has_attachments(c.raw), c.listed) << c.raw;
    }
}

TEST(Attachments, LfPartsCountCrlfInSize) {
    // The line break before the closing delimiter is not counted; the one inside the body counts
    // as two bytes, so 2 + 2 + 2.
    auto list = list_attachments("--b\nContent-Type: application/x\n\nab\ncd\n--b--\n");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size, 6); // "ab\r\ncd"
}

} // namespace
} // namespace orvan::mail
