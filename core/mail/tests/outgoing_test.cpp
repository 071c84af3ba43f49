/*
 * Checks the messages built for sending, first piece by piece and then as a whole. The early tests
 * cover base64 wrapping, dates and encoded header text; the next ones compare complete sources
 * with expected text, after normalise has replaced the date, the id and the boundary. Values that
 * could break a header must be refused with the name of the field. At the end the same messages
 * are parsed by GMime and by Python's email package, and both results, brought into one
 * ParsedMessage form, must match what went in.
 */
#include "mail/outgoing.hpp"

#include "common/base64.hpp"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvan;
using namespace orvan::mail;

namespace {

// Splits at CRLF only, so a bare LF or CR stays inside its line and shows up in the checks. Text
// ending in CRLF gives no extra empty line: "a\r\nb\r\n" yields a and b, and empty text yields no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A check of shape only: 26 characters, each a digit or a capital letter. Whether the value is
// fresh is tested elsewhere by comparing two of them.
bool is_ulid(std::string_view s) {
    if (s.size() != 26)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

bool is_message_id(std::string_view s) {
    // The length is 1 for "<", 26 for the id and 18 for the ending, 45 in all. It is tested first
    // because front() and substr() need a string that is long enough.
    return s.size() == 45 && s.front() == '<' && is_ulid(s.substr(1, 26)) &&
           s.substr(27) == ".orvan@orvan.mail>";
}

// Replaces the parts that change from message to message with fixed words.
std::string normalise(std::string text) {
    // length_of looks at a place where the prefix was found and returns how many characters to
    // replace, or 0 when the prefix belongs to something else.
    auto replace_all = [&](std::string_view prefix, auto&& length_of, std::string_view word) {
        // After a replacement the search goes on behind the new word. "Date: DATE" contains its
        // own prefix, so starting again at the same place would never end.
        for (std::size_t at = text.find(prefix); at != std::string::npos;
             at = text.find(prefix, at + word.size())) {
            std::size_t length = length_of(at);
            if (length == 0) {
                at += 1;
                continue;
            }
            text.replace(at, length, word);
        }
    };
    // The replaced stretch ends before the CR, so the line break itself stays and remains part of
    // the comparison.
    replace_all("Date: ", [&](std::size_t at) { return text.find('\r', at) - at; }, "Date: DATE");
    replace_all("<", [&](std::size_t at) {
        return is_message_id(std::string_view(text).substr(at, 45)) ? 45 : 0;
    }, "<ID>");
    // The prefix has 10 characters and the id 26, hence 36. On a delimiter line the match starts
    // after the two leading dashes, so the line reads "--BOUNDARY" afterwards.
    replace_all("----orvan-", [&](std::size_t at) {
        return is_ulid(std::string_view(text).substr(at + 10, 26)) ? 36 : 0;
    }, "BOUNDARY");
    return text;
}

std::string b64(std::string_view s) { return base64_encode(as_bytes(s)); }

} // namespace

TEST(WrapBase64, CutsLinesAt76Characters) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> line_lengths;
    };
    // Three bytes become four characters, so 57 bytes fill a line of 76 exactly. One byte more
    // opens a second line of 4 characters, padding included, and 114 bytes fill two lines without
    // starting an empty third.
    const Case cases[] = {{0, {}}, {1, {4}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}},
                          {115, {76, 76, 4}}};
    for (const auto& c : cases) {
        Bytes data(c.size, 0xAB);
        std::string wrapped = wrap_base64(data);
        // The wrapped text has no final line break; the expected messages below show one after
        // each encoded body.
        EXPECT_FALSE(wrapped.ends_with("\r\n")) << c.size;
        auto lines = lines_of(wrapped);
        std::vector<std::size_t> lengths;
        for (const auto& l : lines)
            lengths.push_back(l.size());
        EXPECT_EQ(lengths, c.line_lengths) << c.size;
        std::string joined;
        for (const auto& l : lines)
            joined += l;
        EXPECT_EQ(base64_decode(joined).value(), data);
    }
}

TEST(FormatDate, WritesUtcInRfc5322Form) {
    struct Case {
        std::int64_t unix_ms;
        const char* text;
    };
    // Milliseconds are cut off, not rounded: 999 is still second 0, and the 789 at the end of the
    // 2026 value vanishes. Times before 1970 are written as 1970. The two values from 2000 lie one
    // second apart across 29 February, a leap day because 2000 is divisible by 400.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {999, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {-5000, "Thu, 01 Jan 1970 00:00:00 +0000"}, // a clock before 1970
        {951868799000, "Tue, 29 Feb 2000 23:59:59 +0000"},
        {951868800000, "Wed, 01 Mar 2000 00:00:00 +0000"},
        {1797251696789, "Mon, 14 Dec 2026 12:34:56 +0000"},
        {4102531199000, "Fri, 01 Jan 2100 23:59:59 +0000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc2822_date_at(c.unix_ms), c.text) << c.unix_ms;
    std::string now = format_rfc2822_date();
    // The form has a fixed width of 31 characters, since the day of the month is padded to two
    // digits. The current time itself cannot be compared.
    EXPECT_EQ(now.size(), 31u) << now;
    EXPECT_TRUE(now.ends_with(" +0000")) << now;
}

TEST(EncodeHeaderValue, LeavesAsciiAndEncodesTheRest) {
    EXPECT_EQ(encode_header_value(""), "");
    // Pure ASCII passes through untouched, even with quotes or something that resembles the start
    // of an encoded word.
    EXPECT_EQ(encode_header_value("Re: plain words; \"quoted\" =?x?="),
              "Re: plain words; \"quoted\" =?x?=");
    EXPECT_EQ(encode_header_value("你好"), "=?utf-8?B?5L2g5aW9?=");
    EXPECT_EQ(encode_header_value("café"), "=?utf-8?B?" + b64("café") + "?=");
}

TEST(EncodeHeaderValue, SplitsLongTextIntoShortWordsOnCharacterBoundaries) {
    // This value has 67 times "ab" and 133 times a three-byte character, 533 bytes in all. That is
    // 712 base64 characters, or 724 with the wrapper, so it still fits on one line.
    std::string short_value;
    for (int i = 0; i < 200; ++i)
        short_value += i % 3 ? "中" : "ab";
    // One word while it fits on a line, which every reader decodes whole.
    EXPECT_EQ(encode_header_value(short_value), "=?utf-8?B?" + b64(short_value) + "?=");
    // The same pattern with 900 steps has 2400 bytes, or 3200 base64 characters, which no longer
    // fits on a line of 998 and forces the split.
    std::string value;
    for (int i = 0; i < 900; ++i)
        value += i % 3 ? "中" : "ab";
    std::string encoded = encode_header_value(value);
    std::string decoded;
    std::size_t words = 0;
    for (const auto& line : lines_of(encoded)) {
        // Each line after the first starts with the one blank that marks a folded header; it is
        // not part of the encoded word.
        std::string word = words == 0 ? line : line.substr(1);
        if (words > 0) {
            EXPECT_EQ(line[0], ' ');
        }
        // RFC 2047 limits an encoded word to 75 characters, wrapper included.
        ASSERT_LE(word.size(), 75u);
        ASSERT_TRUE(word.starts_with("=?utf-8?B?") && word.ends_with("?=")) << word;
        // The wrapper takes 10 characters in front and 2 behind, so 12 are taken off the length.
        // Each word is decoded alone, as a mail reader would do it.
        auto bytes = base64_decode(word.substr(10, word.size() - 12)).value();
        std::string piece(as_text(bytes));
        // No word ends inside a character.
        EXPECT_TRUE(piece.starts_with("中") || piece.starts_with("a"));
        // A cut between "a" and "b" would fail here as well, though each is a whole character, so
        // these checks depend on the pattern of the value.
        EXPECT_TRUE(piece.ends_with("中") || piece.ends_with("b"));
        decoded += piece;
        ++words;
    }
    EXPECT_GT(words, 1u);
    EXPECT_EQ(decoded, value);
}

TEST(BuildTextMessage, WritesHeadersInOrderAndABase64Body) {
    struct Case {
        std::vector<std::string> to, cc;
        std::string subject, body, expected;
    };
    // An empty recipient list leaves its header out, while an empty subject still gets a line. An
    // empty body leaves the blank line after the headers followed by the closing CRLF.
    const Case cases[] = {
        {{"a@example.com", "Bea <b@example.com>"},
         {"c@example.com"},
         "Hello",
         "Hi there",
         "From: Me <me@example.com>\r\nTo: a@example.com, Bea <b@example.com>\r\n"
         "Cc: c@example.com\r\nSubject: Hello\r\nDate: DATE\r\nMessage-ID: <ID>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
             b64("Hi there") + "\r\n"},
        // Only Cc, an empty subject and an empty body.
        {{},
         {"c@example.com"},
         "",
         "",
         "From: Me <me@example.com>\r\nCc: c@example.com\r\nSubject: \r\nDate: DATE\r\n"
         "Message-ID: <ID>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n\r\n"},
        // No recipients at all; a Chinese subject.
        {{},
         {},
         "你好",
         "x",
         "From: Me <me@example.com>\r\nSubject: =?utf-8?B?5L2g5aW9?=\r\nDate: DATE\r\n"
         "Message-ID: <ID>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\neA==\r\n"},
    };
    for (const auto& c : cases) {
        auto built = build_text_message("Me <me@example.com>", c.to, c.cc, c.subject, c.body);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(normalise(built->source), c.expected);
        // normalise has hidden the id in the comparison above, so this ties the returned
        // message_id to the one written in the source.
        EXPECT_NE(built->source.find("Message-ID: " + built->message_id + "\r\n"),
                  std::string::npos);
        EXPECT_TRUE(is_message_id(built->message_id)) << built->message_id;
    }
}

TEST(BuildMultipartMessage, WritesTheTextPartAndEachAttachment) {
    // The first type is wrapped in blanks, a tab and the ideographic space U+3000, which are all
    // trimmed. A type that is empty or only white space becomes application/octet-stream, and an
    // attachment without data still gets its part.
    std::vector<MimeAttachment> attachments = {
        {"photo.png", " \t image/png \u3000", to_bytes("PNG")},
        {"报告.pdf", "", to_bytes("PDF")},
        {"a\"b\\c.txt", "\t ", {}},
    };
    std::vector<std::string> to = {"t@example.com"};
    auto built = build_multipart_message("<me@example.com>", to, {}, "Files", "see attached",
                                         attachments);
    ASSERT_TRUE(built.has_value());
    // A file name outside ASCII is written in two ways: as an encoded word in the name of
    // Content-Type, and percent-encoded as UTF-8 in filename*, where 报 becomes %E6%8A%A5. ASCII
    // names use the plain quoted form in both places.
    std::string expected =
        "From: <me@example.com>\r\nTo: t@example.com\r\nSubject: Files\r\nDate: DATE\r\n"
        "Message-ID: <ID>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n\r\n"
        "--BOUNDARY\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        b64("see attached") +
        "\r\n"
        "--BOUNDARY\r\nContent-Type: image/png; name=\"photo.png\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"photo.png\"\r\n\r\nUE5H\r\n"
        "--BOUNDARY\r\nContent-Type: application/octet-stream; name=\"=?utf-8?B?" +
        b64("报告.pdf") +
        "?=\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf\r\n\r\n"
        "UERG\r\n"
        // Quotes and backslashes in a name are escaped, so they cannot end the
        // parameter early.
        "--BOUNDARY\r\nContent-Type: application/octet-stream; name=\"a\\\"b\\\\c.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"a\\\"b\\\\c.txt\"\r\n\r\n\r\n"
        "--BOUNDARY--\r\n";
    EXPECT_EQ(normalise(built->source), expected);
}

TEST(BuildMessages, DrawFreshIdentifiersEveryTime) {
    std::vector<MimeAttachment> one = {{"a.txt", "text/plain", to_bytes("a")}};
    auto a = build_multipart_message("<m@x>", {}, {}, "", "", one);
    auto b = build_multipart_message("<m@x>", {}, {}, "", "", one);
    ASSERT_TRUE(a && b);
    auto boundary = [](const std::string& source) {
        std::size_t at = source.find("boundary=\"----orvan-");
        // The 10 characters of boundary=" are skipped and the 36 of the boundary taken. If there
        // is no boundary the result is empty, and the substr(10) calls below throw, which fails
        // the test.
        return at == std::string::npos ? "" : source.substr(at + 10, 36);
    };
    std::string ba = boundary(a->source), bb = boundary(b->source);
    EXPECT_TRUE(is_ulid(std::string_view(ba).substr(10))) << ba;
    EXPECT_NE(ba, bb);
    EXPECT_NE(a->message_id, b->message_id);
    // The message id is drawn separately and must not repeat the id inside the boundary.
    EXPECT_EQ(a->message_id.find(ba.substr(10)), std::string::npos);
}

TEST(BuildMessages, RefuseLineBreaksAndNulInHeaderValues) {
    struct Case {
        std::string from;
        std::vector<std::string> to, cc;
        std::string subject;
        MimeAttachment attachment;
        const char* field;
    };
    using namespace std::string_literals;
    // A harmless attachment for the cases where another field is the bad one, so each case has a
    // single reason to be refused.
    const MimeAttachment ok{"a.txt", "text/plain", {}};
    // The s suffix keeps the characters after a NUL; a plain literal turned into a string would
    // end there and the case would test nothing.
    const Case cases[] = {
        {"Me <m@x>\r\nBcc: victim@x", {}, {}, "s", ok, "From"},
        {"Me <m@x>", {"a@x", "b@x\nBcc: c@x"}, {}, "s", ok, "To"},
        {"Me <m@x>", {}, {"c@x\r"}, "s", ok, "Cc"},
        {"Me <m@x>", {}, {}, "hi\r\n\r\nfake body", ok, "Subject"},
        {"Me <m@x>", {}, {}, "nul\0inside"s, ok, "Subject"},
        {"Me <m@x>", {}, {}, "s", {"a.txt\r\nX-Evil: 1", "text/plain", {}}, "attachment file name"},
        {"Me <m@x>", {}, {}, "s", {"a\0.txt"s, "text/plain", {}}, "attachment file name"},
        {"Me <m@x>", {}, {}, "s", {"a.txt", "text/plain\n", {}}, "attachment type"},
    };
    for (const auto& c : cases) {
        std::vector<MimeAttachment> attachments = {c.attachment};
        // The multipart builder takes all the fields in the table, attachment name and type
        // included, so one call serves every case.
        auto multipart = build_multipart_message(c.from, c.to, c.cc, c.subject, "", attachments);
        ASSERT_FALSE(multipart.has_value()) << c.field;
        EXPECT_TRUE(multipart.error().is_unsafe_header_value());
        EXPECT_EQ(multipart.error().detail(), c.field);
        EXPECT_EQ(multipart.error().text(),
                  "The "s + c.field +
                      " contains a line break or a NUL character, which a message header "
                      "cannot hold.");
    }
    // The body is base64 and may hold anything.
    EXPECT_TRUE(build_text_message("<m@x>", {}, {}, "s", "line\r\nBcc: x\0"s).has_value());
}

TEST(BuildMessages, WriteTheIdsOfTheAnsweredConversation) {
    // The parent is also the last entry of references, and the list is written as given: the
    // expected header holds it once, not twice.
    ThreadHeaders thread{"<p@x.example>", {"<first@x.example>", "<p@x.example>"}};
    auto built =
        build_text_message("Me <m@x>", std::vector<std::string>{"a@x"}, {}, "Re: s", "", thread);
    ASSERT_TRUE(built.has_value());
    EXPECT_NE(normalise(built->source)
                  .find("Message-ID: <ID>\r\nIn-Reply-To: <p@x.example>\r\n"
                        "References: <first@x.example> <p@x.example>\r\nMIME-Version: 1.0\r\n"),
              std::string::npos)
        << built->source;

    // A long conversation: folded between ids, no line over 998 characters.
    ThreadHeaders long_thread{"<last@x.example>", {}};
    for (int i = 0; i < 30; ++i)
        long_thread.references.push_back("<" + std::string(60, char('a' + i % 26)) + "@x.example>");
    std::vector<MimeAttachment> files = {{"a.txt", "text/plain", {}}};
    auto multipart = build_multipart_message("Me <m@x>", {}, {}, "s", "", files, long_thread);
    ASSERT_TRUE(multipart.has_value());
    const std::string& source = multipart->source;
    std::size_t start = source.find("\r\nReferences: ");
    std::size_t end = source.find("\r\nMIME-Version: ");
    ASSERT_NE(start, std::string::npos);
    ASSERT_LT(start, end);
    // The field is cut out from behind the CRLF up to the next header, which relies on
    // MIME-Version coming directly after References.
    std::string field = source.substr(start + 2, end - start - 2);
    auto lines = lines_of(field);
    EXPECT_GT(lines.size(), 1u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 998u);
        if (i > 0) {
            EXPECT_EQ(lines[i][0], ' ');
        }
    }
    // Unfolding removes just the line breaks. The blank that starts a continuation line is also
    // the separator between two ids, so the joined text must equal the unfolded header exactly.
    std::string unfolded;
    for (const auto& line : lines)
        unfolded += line;
    std::string expected = "References:";
    for (const auto& id : long_thread.references)
        expected += " " + id;
    EXPECT_EQ(unfolded, expected);

    // Anything but one msg-id is refused, as a line break in any header is.
    struct Case {
        ThreadHeaders thread;
        const char* field;
    };
    // Refused are a line break, a missing pair of angle brackets, two ids in one value, a blank
    // inside an id, an empty id, a trailing LF and characters outside ASCII. The error names the
    // header that the bad value was meant for.
    const Case refused[] = {
        {{"<p@x>\r\nBcc: victim@x", {}}, "In-Reply-To"},
        {{"p@x", {}}, "In-Reply-To"},
        {{"<p@x> <q@x>", {}}, "In-Reply-To"},
        {{"<p@x>", {"<a b@x>"}}, "References"},
        {{"<p@x>", {"<>"}}, "References"},
        {{"<p@x>", {"<p@x>\n"}}, "References"},
        {{"<p@例子>", {}}, "In-Reply-To"},
    };
    for (const auto& c : refused) {
        auto result = build_text_message("Me <m@x>", {}, {}, "s", "", c.thread);
        ASSERT_FALSE(result.has_value()) << c.thread.in_reply_to;
        EXPECT_EQ(result.error().detail(), c.field) << c.thread.in_reply_to;
    }
}

TEST(BuildMessages, EncodeNonAsciiDisplayNames) {
    // One string may hold several addresses. The comma inside the quotes belongs to the name and
    // must not split it, and the quotes are gone from the text that is encoded.
    std::vector<std::string> to = {"\"李, 四\" <li@example.com>, Ann <ann@example.com>"};
    std::vector<std::string> cc = {"ascii \"name\" <x@example.com>", "王五@例子.中国"};
    auto built = build_text_message("张三 <zs@example.com>", to, cc, "s", "");
    ASSERT_TRUE(built.has_value());
    auto lines = lines_of(built->source);
    EXPECT_EQ(lines[0], "From: =?utf-8?B?" + b64("张三") + "?= <zs@example.com>");
    EXPECT_EQ(lines[1],
              "To: =?utf-8?B?" + b64("李, 四") + "?= <li@example.com>, Ann <ann@example.com>");
    // ASCII is written as given; an address outside ASCII cannot be encoded.
    EXPECT_EQ(lines[2], "Cc: ascii \"name\" <x@example.com>, 王五@例子.中国");
}

// ---------------------------------------------------------------------------
// Parsing what we build with two independent readers.

namespace {

// A missing display name is stored as an empty string, so both readers report it alike.
struct ParsedAddress {
    std::string name, address;
    bool operator==(const ParsedAddress&) const = default;
};

struct ParsedAttachment {
    std::string filename, type, data;
    bool operator==(const ParsedAttachment&) const = default;
};

// The common form for both readers and for the expected values. It has room for one body and a
// flat list of attachments, which is the shape of the messages built here.
struct ParsedMessage {
    std::vector<ParsedAddress> from, to, cc;
    std::string subject, message_id, body;
    std::vector<ParsedAttachment> attachments;
};

void expect_same(const ParsedMessage& got, const ParsedMessage& want, const char* reader) {
    auto show = [](const std::vector<ParsedAddress>& list) {
        std::string s;
        for (const auto& a : list)
            s += "[" + a.name + "|" + a.address + "]";
        return s;
    };
    EXPECT_EQ(show(got.from), show(want.from)) << reader;
    EXPECT_EQ(show(got.to), show(want.to)) << reader;
    EXPECT_EQ(show(got.cc), show(want.cc)) << reader;
    EXPECT_EQ(got.subject, want.subject) << reader;
    EXPECT_EQ(got.message_id, want.message_id) << reader;
    EXPECT_EQ(got.body, want.body) << reader;
    // The loop below indexes both lists, so a different count must stop here. ASSERT returns from
    // the function it stands in, which therefore has to be void.
    ASSERT_EQ(got.attachments.size(), want.attachments.size()) << reader;
    for (std::size_t i = 0; i < got.attachments.size(); ++i) {
        EXPECT_EQ(got.attachments[i].filename, want.attachments[i].filename) << reader;
        EXPECT_EQ(got.attachments[i].type, want.attachments[i].type) << reader;
        EXPECT_EQ(got.attachments[i].data, want.attachments[i].data) << reader;
    }
}

// Takes over one reference and gives it back at the end of the scope; it adds none itself. Copying
// is forbidden because two owners would release the same reference twice. A null pointer is
// allowed, as parsing may give no message.
template <typename T> struct GObjectPtr {
    T* p;
    explicit GObjectPtr(T* ptr) : p(ptr) {}
    ~GObjectPtr() {
        if (p)
            g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
};

// Copies the names and addresses out, so the result outlives the message that owns the list. A
// missing list counts as empty, and an entry that is no mailbox, such as a group, gets an empty
// address.
std::vector<ParsedAddress> gmime_addresses(InternetAddressList* list) {
    std::vector<ParsedAddress> out;
    if (!list)
        return out;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        const char* name = internet_address_get_name(a);
        const char* addr = INTERNET_ADDRESS_IS_MAILBOX(a)
                               ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))
                               : "";
        out.push_back({name ? name : "", addr ? addr : ""});
    }
    return out;
}

std::string gmime_content(GMimePart* part) {
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    // Writing the content out undoes the transfer encoding, so the stream receives the original
    // bytes and not the base64 text.
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), stream.p);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.p));
    // The byte array belongs to the stream. The string is built before the stream is released on
    // return, and the explicit length keeps NUL bytes.
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

ParsedMessage parse_with_gmime(const std::string& source) {
    // GMime must be initialised before any other call to it; the static variable makes that happen
    // once, on the first call.
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(source.data(), source.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    ParsedMessage out;
    if (!message.p) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded and
        // an empty message returned.
        ADD_FAILURE() << "GMime did not parse the message";
        return out;
    }
    out.from = gmime_addresses(g_mime_message_get_from(message.p));
    out.to = gmime_addresses(g_mime_message_get_addresses(message.p, GMIME_ADDRESS_TYPE_TO));
    out.cc = gmime_addresses(g_mime_message_get_addresses(message.p, GMIME_ADDRESS_TYPE_CC));
    const char* subject = g_mime_message_get_subject(message.p);
    out.subject = subject ? subject : "";
    const char* id = g_mime_message_get_message_id(message.p);
    // GMime gives the id without its angle brackets; they are put back to match the message_id of
    // the builder.
    out.message_id = id ? "<" + std::string(id) + ">" : "";
    GMimeObject* root = g_mime_message_get_mime_part(message.p);
    // These pointers are borrowed from the message and are valid as long as it is held above.
    std::vector<GMimePart*> parts;
    if (GMIME_IS_MULTIPART(root)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(root)); ++i)
            parts.push_back(GMIME_PART(g_mime_multipart_get_part(GMIME_MULTIPART(root), i)));
    } else {
        parts.push_back(GMIME_PART(root));
    }
    for (GMimePart* part : parts) {
        if (g_mime_part_is_attachment(part)) {
            const char* filename = g_mime_part_get_filename(part);
            GMimeContentType* content_type = g_mime_object_get_content_type(GMIME_OBJECT(part));
            // Older readers take the name from Content-Type: it must agree.
            const char* name = g_mime_content_type_get_parameter(content_type, "name");
            EXPECT_STREQ(name, filename);
            // This string is allocated for the caller. It is copied into the attachment before it
            // is freed.
            char* type = g_mime_content_type_get_mime_type(content_type);
            out.attachments.push_back({filename ? filename : "", type, gmime_content(part)});
            g_free(type);
        } else {
            out.body = gmime_content(part);
        }
    }
    return out;
}

// Reads the file named by its argument and prints one JSON object. Attachment data goes out as
// hex, because JSON text cannot hold arbitrary bytes, and the other leaf part is decoded as UTF-8
// for the body. Defects noted by the parser are collected from the message and its leaf parts, so
// that mail which is merely tolerated fails too.
constexpr const char* kPythonReader = R"(
import sys, json, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
def addrs(name):
    h = m[name]
    return [] if h is None else [[a.display_name, a.addr_spec] for a in h.addresses]
out = {'from': addrs('from'), 'to': addrs('to'), 'cc': addrs('cc'),
       'subject': str(m['subject']), 'message_id': m['message-id'], 'body': '',
       'attachments': [], 'defects': [repr(d) for d in m.defects]}
for part in m.walk():
    if part.is_multipart():
        continue
    out['defects'] += [repr(d) for d in part.defects]
    data = part.get_payload(decode=True)
    if part.get_content_disposition() == 'attachment':
        out['attachments'].append([part.get_filename(), part.get_content_type(), data.hex()])
    else:
        out['body'] = data.decode('utf-8')
print(json.dumps(out))
)";

// Turns two digits into one byte, so "504e47" gives "PNG". Empty input gives an empty string.
std::string hex_decode(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

ParsedMessage parse_with_python(const std::string& source) {
    ParsedMessage out;
    // The process id keeps test programs that run at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() /
               ("orvan-outgoing-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "message.eml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Python opens it. Binary mode keeps the CRLF pairs as they are.
    std::ofstream(file, std::ios::binary) << source;
    // The script travels in an environment variable that the shell expands inside double quotes,
    // so its own quotes and line breaks need no escaping. The variable must be set before popen,
    // because the child inherits the environment at that point.
    std::string command = "/usr/bin/python3 -c \"$ORVAN_PY\" '" + file.string() + "'";
    ::setenv("ORVAN_PY", kPythonReader, 1);
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        // The output is read to its end before pclose waits for the child; a child blocked on a
        // full pipe would otherwise never exit.
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
            output.append(buf, n);
        EXPECT_EQ(::pclose(pipe), 0) << output;
    }
    std::filesystem::remove_all(dir);
    // With exceptions switched off, bad output gives a discarded value. This also covers a failed
    // popen, which leaves the output empty.
    auto json = nlohmann::json::parse(output, nullptr, false);
    if (json.is_discarded()) {
        ADD_FAILURE() << "Python's email package gave: " << output;
        return out;
    }
    EXPECT_TRUE(json["defects"].empty()) << json["defects"].dump();
    auto addresses = [](const nlohmann::json& list) {
        std::vector<ParsedAddress> v;
        for (const auto& a : list)
            v.push_back({a[0].get<std::string>(), a[1].get<std::string>()});
        return v;
    };
    out.from = addresses(json["from"]);
    out.to = addresses(json["to"]);
    out.cc = addresses(json["cc"]);
    out.subject = json["subject"].get<std::string>();
    out.message_id = json["message_id"].get<std::string>();
    out.body = json["body"].get<std::string>();
    for (const auto& a : json["attachments"])
        out.attachments.push_back({a[0].is_null() ? "" : a[0].get<std::string>(),
                                   a[1].get<std::string>(), hex_decode(a[2].get<std::string>())});
    return out;
}

} // namespace

TEST(BuildMessages, ParseBackWithGMimeAndPython) {
    // Blanks at every hundredth place give this 3000-character subject places to fold.
    std::string long_ascii_subject(3000, 'x');
    for (std::size_t i = 100; i < long_ascii_subject.size(); i += 100)
        long_ascii_subject[i] = ' ';
    // 400 characters of three bytes make 1200 bytes, or 1600 in base64, so this is too long for
    // one line both in the subject and in a file name.
    std::string long_chinese;
    for (int i = 0; i < 400; ++i)
        long_chinese += "长";
    std::string long_name;
    for (int i = 0; i < 200; ++i)
        long_name += "名";
    std::vector<std::string> many;
    for (int i = 0; i < 120; ++i)
        many.push_back("Person " + std::to_string(i) + " <person" + std::to_string(i) +
                       "@example.com>");
    // 7 and 256 have no common factor, so the first 256 steps produce each byte value once, NUL,
    // CR and LF among them.
    std::string binary;
    for (int i = 0; i < 1000; ++i)
        binary += static_cast<char>(i * 7 % 256);

    struct Case {
        const char* name;
        std::string from;
        std::vector<std::string> to, cc;
        std::string subject, body;
        std::vector<MimeAttachment> attachments;
        ParsedMessage want;
    };
    // In the expected values the message id stays empty, because it is known only after building.
    // The third case also leaves its To list empty here. Its second file name is plain ASCII but
    // has 1204 characters, so length alone must be handled without the help of encoding.
    std::vector<Case> cases = {
        {"plain text",
         "Me <me@example.com>",
         {"a@example.com", "Bea <b@example.com>"},
         {"c@example.com"},
         "Hello there",
         "Line one\r\nLine two\r\n",
         {},
         {{{"Me", "me@example.com"}},
          {{"", "a@example.com"}, {"Bea", "b@example.com"}},
          {{"", "c@example.com"}},
          "Hello there",
          "",
          "Line one\r\nLine two\r\n",
          {}}},
        {"Chinese everywhere",
         "张三 <zs@example.com>",
         {"\"李, 四\" <li@example.com>"},
         {},
         "你好，世界",
         "正文",
         {{"报告.pdf", " application/pdf ", to_bytes("%PDF")},
          {"photo.png", "", to_bytes(binary)}},
         {{{"张三", "zs@example.com"}},
          {{"李, 四", "li@example.com"}},
          {},
          "你好，世界",
          "",
          "正文",
          {{"报告.pdf", "application/pdf", "%PDF"},
           {"photo.png", "application/octet-stream", binary}}}},
        {"long values",
         long_name + " <long@example.com>",
         many,
         {},
         long_ascii_subject + long_chinese,
         "",
         {{long_chinese + ".txt", "text/plain", to_bytes("t")},
          {std::string(1200, 'n') + ".txt", "text/plain", to_bytes("u")}},
         {{{long_name, "long@example.com"}},
          {},
          {},
          long_ascii_subject + long_chinese,
          "",
          "",
          {{long_chinese + ".txt", "text/plain", "t"},
           {std::string(1200, 'n') + ".txt", "text/plain", "u"}}}},
    };
    // Index 2 is the case with long values; its expected recipients follow the same pattern as the
    // strings in many, so a case put before it would need this index changed.
    for (int i = 0; i < 120; ++i)
        cases[2].want.to.push_back(
            {"Person " + std::to_string(i), "person" + std::to_string(i) + "@example.com"});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = c.attachments.empty()
                         ? build_text_message(c.from, c.to, c.cc, c.subject, c.body)
                         : build_multipart_message(c.from, c.to, c.cc, c.subject, c.body,
                                                   c.attachments);
        ASSERT_TRUE(built.has_value());
        // RFC 5322 allows at most 998 characters on a line, not counting the CRLF. The start of
        // the line is enough to identify it in the failure message.
        for (const auto& line : lines_of(built->source))
            ASSERT_LE(line.size(), 998u) << line.substr(0, 80);
        // The id is new for each build, so it is copied from the result; both readers must then
        // find the same one in the source.
        c.want.message_id = built->message_id;
        expect_same(parse_with_gmime(built->source), c.want, "GMime");
        expect_same(parse_with_python(built->source), c.want, "Python");
    }
}
