#include "protocol/imap_cursor.hpp"
#include "protocol/imap_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>

using namespace orvan;
using namespace orvan::protocol;
using V = ImapValue;

namespace {

std::expected<std::vector<ImapValue>, ProtocolError> tok(std::string_view s) {
    return parse_imap_values(as_bytes(s));
}

std::string error_text(std::string_view s) {
    auto r = tok(s);
    if (r)
        return "<ok>";
    EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
    return r.error().detail;
}

// The first failure of stepping through a line a token at a time, or none.
std::optional<std::string> step_failure(std::string_view line) {
    ImapCursor cursor(as_bytes(line));
    for (;;) {
        auto t = cursor.next();
        if (!t)
            return t.error().detail;
        if (t->kind == ImapCursor::Kind::End)
            return std::nullopt;
    }
}

FetchItem fetch(std::string_view s) {
    auto r = parse_fetch_item(as_bytes(s));
    EXPECT_TRUE(r.has_value()) << s;
    EXPECT_TRUE(r.has_value() && r->has_value()) << s;
    return r && *r ? **r : FetchItem{};
}

Bytes b(std::string_view s) {
    return to_bytes(s);
}

} // namespace

TEST(ImapTokenizer, FetchWithLiteralSection) {
    auto r = tok("* 1 FETCH (UID 7 BODY[1] {3}\r\nabc)\r\n");
    ASSERT_TRUE(r) << r.error().detail;
    std::vector<V> want{
        V::atom("*"), V::atom("1"), V::atom("FETCH"),
        V::list({V::atom("UID"), V::atom("7"), V::atom("BODY[1]"), V::literal(b("abc"))})};
    EXPECT_EQ(*r, want);
}

TEST(ImapTokenizer, ValueForms) {
    auto keeping = [](V v, std::string_view raw) {
        v.bytes.assign(raw.begin(), raw.end());
        return v;
    };
    struct Case {
        std::string in;
        std::vector<V> want;
    };
    const Case cases[] = {
        {R"("a\"b" "c\\d")", {V::quoted("a\"b"), V::quoted("c\\d")}},
        // Escapes in a later string, an escaped backslash before the end.
        {R"("x" "y\"z" "" "\\" "a\\" b)",
         {V::quoted("x"), V::quoted("y\"z"), V::quoted(""), V::quoted("\\"), V::quoted("a\\"),
          V::atom("b")}},
        {"nil Nil NIL NILS \"NIL\"",
         {V::nil(), V::nil(), V::nil(), V::atom("NILS"), V::quoted("NIL")}},
        {"{0}\r\n", {V::literal({})}},
        {"x {0}\r\ny", {V::atom("x"), V::literal({}), V::atom("y")}},
        // A tab separates values but does not end an atom.
        {"\ta\tb c", {V::atom("a\tb"), V::atom("c")}},
        {"((a (b)) ())",
         {V::list({V::list({V::atom("a"), V::list({V::atom("b")})}), V::list({})})}},
        // A literal in an odd place: inside a nested list, followed by more.
        {"(a ({2}\r\nxy b))",
         {V::list({V::atom("a"), V::list({V::literal(b("xy")), V::atom("b")})})}},
        // Literal bytes are raw: quotes, parentheses and line ends inside stay.
        {"{6}\r\n\"()\r\n) z", {V::literal(b("\"()\r\n)")), V::atom("z")}},
        // Braces with no digits mean length 0; the rest of the line up to LF is skipped.
        {"{}\r\nq", {V::literal({}), V::atom("q")}},
        {"BODY[HEADER.FIELDS (FROM)]",
         {V::atom("BODY[HEADER.FIELDS"), V::list({V::atom("FROM")}), V::atom("]")}},
        // Invalid UTF-8 in an atom or quoted string becomes U+FFFD in its
        // text, and the bytes as sent are kept beside it; a literal is raw.
        {"a\xff {1}\r\n\xff", {keeping(V::atom("a\xEF\xBF\xBD"), "a\xff"), V::literal(b("\xff"))}},
        {"\"\xc4\xe3\\\"\"", {keeping(V::quoted("\xEF\xBF\xBD\xEF\xBF\xBD\""), "\xc4\xe3\"")}},
        {"", {}},
        {" \r\n", {}},
    };
    for (const auto& c : cases) {
        auto r = tok(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().detail;
        EXPECT_EQ(*r, c.want) << c.in;
    }
}

TEST(ImapTokenizer, Errors) {
    EXPECT_EQ(error_text(")"), "解析无进展（未知字节序列）");
    EXPECT_EQ(error_text("a )"), "解析无进展（未知字节序列）");
    EXPECT_EQ(error_text("(a (b)"), "括号未闭合");
    EXPECT_EQ(error_text("\"abc"), "引号未闭合");
    EXPECT_EQ(error_text("\"abc\\"), "引号未闭合");
    EXPECT_EQ(error_text("{5}\r\nabc"), "字面量声明 5 字节但载荷不足");
    EXPECT_EQ(error_text("{5}"), "字面量声明 5 字节但载荷不足");
    // A length too large for any buffer is refused from its digits, not allocated.
    EXPECT_EQ(error_text("{4294967296000}\r\nx"), "字面量声明 4294967296000 字节但载荷不足");
    EXPECT_EQ(error_text("{99999999999999999999999}\r\n"),
              "字面量声明 99999999999999999999999 字节但载荷不足");
}

TEST(ImapTokenizer, NestingIsBounded) {
    std::string ok(kMaxImapListDepth, '(');
    ok += std::string(kMaxImapListDepth, ')');
    EXPECT_TRUE(tok(ok));
    std::string deep(kMaxImapListDepth + 1, '(');
    deep += std::string(kMaxImapListDepth + 1, ')');
    EXPECT_EQ(error_text(deep), "列表嵌套过深");
    // Far deeper than the stack would allow if the depth were not checked.
    EXPECT_EQ(error_text(std::string(1'000'000, '(')), "列表嵌套过深");
}

// finish() walks a line without making tokens; what it answers must be what
// stepping through the same line a token at a time answers: the same
// failure with the same text, or none, for whole lines and every cut of one.
TEST(ImapTokenizer, FinishAgreesWithStepping) {
    const auto step = [](std::string_view line) -> std::string {
        return step_failure(line).value_or("<ok>");
    };
    const auto walk = [](std::string_view line) -> std::string {
        ImapCursor cursor(as_bytes(line));
        auto done = cursor.finish();
        return done ? "<ok>" : done.error().detail;
    };
    const std::string fetch =
        "* 12 FETCH (UID 7 FLAGS (\\Seen) ENVELOPE (\"d\" {4}\r\nsubj NIL (\"a\\\"b\" NIL "
        "\"x\" \"y\") NIL NIL NIL NIL NIL \"<id>\") BODY[TEXT] {5}\r\nhello)\r\n";
    std::vector<std::string> lines = {
        ")",
        "a )",
        "(a (b)",
        "(a) )",
        "\"abc",
        "\"abc\\",
        "\"a\\\"",
        "\"a\\\\\" b",
        "{5}\r\nabc",
        "{5}",
        "{4294967296000}\r\nx",
        "{99999999999999999999999}\r\n",
        "{0}\r\n",
        "a\tb (c\td)",
        "x{3}\r\nabc",
        "(\"a\"\"b\")NIL(",
        std::string(kMaxImapListDepth, '(') + std::string(kMaxImapListDepth, ')'),
        std::string(kMaxImapListDepth + 1, '(') + std::string(kMaxImapListDepth + 1, ')'),
    };
    for (std::size_t cut = 0; cut <= fetch.size(); ++cut)
        lines.push_back(fetch.substr(0, cut));
    for (const std::string& line : lines)
        EXPECT_EQ(walk(line), step(line)) << testing::PrintToString(line);
}

// A line cut anywhere either tokenizes or fails with a protocol error: a cut
// inside its list (or a literal there) always fails, a cut before it gives
// the start of the whole line's values, and the whole line always gives the
// same values.
TEST(ImapTokenizer, PrefixesTokenizeAsTheirStartOrFail) {
    const std::string line =
        "* 12 FETCH (UID 7 FLAGS (\\Seen) ENVELOPE (\"d\" {4}\r\nsubj NIL NIL NIL NIL NIL NIL "
        "NIL \"<id>\") BODY[TEXT] {5}\r\nhello)\r\n";
    auto whole = tok(line);
    ASSERT_TRUE(whole);
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        SCOPED_TRACE(testing::PrintToString(line.substr(0, cut)));
        auto r = tok(std::string_view(line).substr(0, cut));
        if (!r) {
            EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
            EXPECT_LE(cut, close) << "the whole list is there: " << r.error().detail;
            continue;
        }
        EXPECT_FALSE(cut > open && cut <= close) << "a list cut short tokenized";
        if (cut > close) {
            EXPECT_EQ(*r, *whole);
            continue;
        }
        // Before the list: the values read so far, the last one maybe cut.
        ASSERT_LE(r->size(), whole->size());
        for (std::size_t i = 0; i < r->size(); ++i) {
            if (i + 1 < r->size()) {
                EXPECT_EQ((*r)[i], (*whole)[i]) << "value " << i;
            } else {
                EXPECT_EQ((*r)[i].kind, (*whole)[i].kind) << "value " << i;
                EXPECT_TRUE((*whole)[i].text.starts_with((*r)[i].text)) << "value " << i;
            }
        }
    }
    EXPECT_EQ(*tok(line), *whole);
}

TEST(ImapStatus, SortsLines) {
    struct Case {
        std::string in;
        ResponseLine::Kind kind;
        TaggedStatus status;
    };
    using K = ResponseLine::Kind;
    const Case cases[] = {
        {"A0001 OK done\r\n", K::Tagged, {"A0001", true, false, false, "done"}},
        {"A0001 ok  LOGIN completed  \r\n",
         K::Tagged,
         {"A0001", true, false, false, "LOGIN completed"}},
        {"a2 NO [ALERT] nope", K::Tagged, {"a2", false, true, false, "[ALERT] nope"}},
        {"A3 BAD", K::Tagged, {"A3", false, false, true, ""}},
        {"A4", K::Tagged, {"A4", false, false, false, ""}},
        {"A5  OK x", K::Tagged, {"A5", false, false, false, "OK x"}},
        {"A6 PREAUTH x", K::Tagged, {"A6", false, false, false, "x"}},
        {"A-1 OK x", K::Other, {}},
        {" A1 OK", K::Other, {}},
        {"", K::Other, {}},
        {"\r\n", K::Other, {}},
    };
    for (const auto& c : cases) {
        auto r = parse_tagged_status(as_bytes(c.in));
        EXPECT_EQ(r.kind, c.kind) << c.in;
        if (c.kind == K::Tagged) {
            EXPECT_EQ(r.status, c.status) << c.in;
        }
    }

    auto star = parse_tagged_status(as_bytes("*\r\n"));
    EXPECT_EQ(star.kind, K::Untagged);
    EXPECT_TRUE(star.untagged.empty());
    auto exists = parse_tagged_status(as_bytes("* 3 EXISTS\r\n"));
    EXPECT_EQ(exists.kind, K::Untagged);
    EXPECT_EQ(exists.untagged, b("3 EXISTS"));
    auto cont = parse_tagged_status(as_bytes("+  go ahead \r\n"));
    EXPECT_EQ(cont.kind, K::Continuation);
    EXPECT_EQ(cont.text, "go ahead");
    EXPECT_EQ(parse_tagged_status(as_bytes("+")).kind, K::Continuation);
}

TEST(ImapFetch, NotFetchOrMalformed) {
    auto exists = parse_fetch_item(as_bytes("* 3 EXISTS\r\n"));
    ASSERT_TRUE(exists);
    EXPECT_FALSE(exists->has_value());
    auto lone = parse_fetch_item(as_bytes("* 3\r\n"));
    ASSERT_TRUE(lone);
    EXPECT_FALSE(lone->has_value());

    struct Case {
        const char* in;
        const char* error;
    };
    const Case cases[] = {
        {"* 3 FETCH\r\n", "FETCH 载荷非列表"},
        {"* 3 FETCH UID\r\n", "FETCH 载荷非列表"},
        {"* OK still here\r\n", "FETCH 序号不可解析"},
        {"* 4294967296 FETCH (UID 1)\r\n", "FETCH 序号不可解析"},
        {"* -1 FETCH (UID 1)\r\n", "FETCH 序号不可解析"},
        {"* 1 FETCH (UID \"x)\r\n", "引号未闭合"},
    };
    for (const auto& c : cases) {
        auto r = parse_fetch_item(as_bytes(c.in));
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().detail, c.error) << c.in;
        EXPECT_EQ(r.error().kind, ProtocolErrorKind::Protocol);
    }
}

// A malformed value anywhere in a FETCH line fails it with the tokenizer's
// first failure, wherever reading the item stops: at a cut of a whole line,
// after a line that is no FETCH response or whose number or list is wrong,
// after the item's list, and where the budget runs out first.
TEST(ImapFetch, MalformedAnywhereFailsWithTheFirstFailure) {
    const std::string whole =
        "* 12 FETCH (UID 7 FLAGS (\\Seen $x) ENVELOPE (\"d\" {4}\r\nsubj ((\"a\\\"b\" NIL "
        "\"x\" \"y\")) NIL NIL NIL NIL NIL \"<r>\" \"<id>\") (odd list) NIL "
        "RFC822.SIZE 40 BODY[HEADER] {5}\r\nhead\n BODY[TEXT] {5}\r\nhello)\r\n";
    std::vector<std::string> lines;
    for (std::size_t cut = 0; cut <= whole.size(); ++cut)
        lines.push_back(whole.substr(0, cut));
    for (const std::string tail :
         {" \"open", " )", " {9}\r\nab", " (a", " {99999999999999999999}\r\n\"x"})
        for (const std::string head :
             {"* 3 EXISTS", "* 0 FETCH (UID 1)", "* OK still here", "* 3 FETCH UID", "* 3 FETCH",
              "* 3 FETCH (UID 1)", "* 3 FETCH (UID 1 FLAGS)", "* 3 FETCH (UID",
              "* 3 FETCH (UID 1 ENVELOPE (NIL NIL ((NIL NIL \"a\" \"b\"))", "* (x) FETCH (UID 1)"})
            lines.push_back(head + tail);
    for (const std::string& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        auto failure = step_failure(line.starts_with("* ") ? line.substr(2) : line);
        auto read = parse_fetch_item(as_bytes(line));
        if (failure) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().detail, *failure);
            EXPECT_EQ(read.error().kind, ProtocolErrorKind::Protocol);
        } else if (line == whole) {
            ASSERT_TRUE(read && *read);
            EXPECT_EQ((*read)->uid, 7u);
            EXPECT_EQ((*read)->body, b("hello"));
        }
    }
    // Out of budget at the first flag, malformed further on.
    MemoryBudget budget(0, 0, 0);
    auto starved = parse_fetch_item(
        as_bytes("* 3 FETCH (FLAGS (\\Seen \\Answered) ENVELOPE (\"d\" \"s\" NIL NIL NIL NIL NIL "
                 "NIL NIL \"<id>\") UID \"7)\r\n"),
        budget);
    ASSERT_FALSE(starved);
    EXPECT_EQ(starved.error().detail, "引号未闭合");
}

TEST(ImapFetch, Fields) {
    auto f = fetch(
        "* +12 fetch (uid +7 FLAGS (\\Seen $Forwarded) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
        "RFC822.SIZE 4294967296 BODY.PEEK[HEADER] {9}\r\nSubject: \r\n X-Extra 1) trailing\r\n");
    EXPECT_EQ(f.seq, 12u);
    EXPECT_EQ(f.uid, 7u);
    EXPECT_EQ(f.flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
    EXPECT_EQ(f.internal_date, "17-Jul-1996 02:44:25 -0700");
    EXPECT_EQ(f.rfc822_size, 4294967296ull);
    EXPECT_EQ(f.header, b("Subject: "));
    EXPECT_FALSE(f.body);

    auto g = fetch("1 FETCH (UID x FLAGS NIL INTERNALDATE \"\" RFC822.SIZE -3 RFC822.HEADER NIL)");
    EXPECT_FALSE(g.uid);
    EXPECT_TRUE(g.flags.empty());
    EXPECT_EQ(g.internal_date, "");
    EXPECT_FALSE(g.rfc822_size);
    EXPECT_FALSE(g.header);

    // A later value replaces the earlier one, also by absent.
    auto h = fetch("1 FETCH (UID 5 UID NIL)");
    EXPECT_FALSE(h.uid);
}

// Every item name is known in any case, and a name one letter off or of
// another length is no item (a section name is a numbered section).
TEST(ImapFetch, ItemNamesInAnyCase) {
    struct Case {
        const char* value;
        std::vector<const char*> names;
        std::function<bool(const FetchItem&)> filled;
    };
    const Case cases[] = {
        {"9", {"UID", "uid", "Uid"}, [](const FetchItem& f) { return f.uid == 9u; }},
        {"(\\Seen)", {"FLAGS", "flags"}, [](const FetchItem& f) { return f.flags.size() == 1; }},
        {"(\"d\" \"s\" NIL NIL NIL NIL NIL NIL NIL \"<i>\")",
         {"ENVELOPE", "envelope"},
         [](const FetchItem& f) { return f.envelope.has_value(); }},
        {"\"x\"",
         {"INTERNALDATE", "internalDate"},
         [](const FetchItem& f) { return f.internal_date == "x"; }},
        {"42",
         {"RFC822.SIZE", "rfc822.size"},
         [](const FetchItem& f) { return f.rfc822_size == 42u; }},
        {"\"h\"",
         {"BODY[HEADER]", "body[header]", "BODY.PEEK[HEADER]", "body.peek[Header]", "RFC822.HEADER",
          "rfc822.header"},
         [](const FetchItem& f) { return f.header == b("h") && !f.body; }},
        {"\"t\"",
         {"BODY[TEXT]", "body[text]", "BODY.PEEK[TEXT]", "Body.Peek[Text]", "RFC822.TEXT",
          "rfc822.text", "BODY[1]", "body.peek[2.1]"},
         [](const FetchItem& f) { return f.body == b("t") && !f.header; }},
        {"\"z\"",
         {"UIDS", "FLAG", "ENVELOPES", "INTERNALDATES", "RFC822.SIZES", "RFC822.HEADERS",
          "RFC822.TEXTS", "BODY", "BODY.PEEK"},
         [](const FetchItem& f) {
             return !f.uid && f.flags.empty() && !f.envelope && !f.internal_date &&
                    !f.rfc822_size && !f.header && !f.body;
         }},
    };
    for (const auto& c : cases) {
        for (const char* name : c.names) {
            const std::string line = std::string("* 1 FETCH (") + name + " " + c.value + ")";
            EXPECT_TRUE(c.filled(fetch(line))) << line;
        }
    }
}

TEST(ImapFetch, TextSectionWinsOverNumberedSectionInEitherOrder) {
    auto a = fetch("* 1 FETCH (BODY[2] {2}\r\nxx BODY[TEXT] {3}\r\nyyy)");
    EXPECT_EQ(a.body, b("yyy"));
    auto c = fetch("* 1 FETCH (BODY[TEXT] {3}\r\nyyy BODY[2] {2}\r\nxx)");
    EXPECT_EQ(c.body, b("yyy"));
    auto d = fetch("* 1 FETCH (BODY[1] \"first\" BODY.PEEK[2.1] second)");
    EXPECT_EQ(d.body, b("first"));
    auto e = fetch("* 1 FETCH (RFC822.TEXT \"t\" BODY[TEXT] NIL BODY[1] one)");
    EXPECT_EQ(e.body, b("one"));
}

// A server may send a short section as a quoted string or an atom; its 8-bit
// bytes (here a GBK subject) must reach the MIME reader as sent.
TEST(ImapFetch, SectionSentQuotedKeepsItsBytes) {
    const std::string gbk = "Subject: \xc4\xe3\xba\xc3";
    auto f = fetch("* 1 FETCH (UID 3 BODY[HEADER] \"" + gbk + "\" BODY[TEXT] \xb0\xa1)");
    EXPECT_EQ(f.header, b(gbk));
    EXPECT_EQ(f.body, b("\xb0\xa1"));
    auto ascii = fetch("* 1 FETCH (BODY[HEADER] \"Subject: a\\\"b\")");
    EXPECT_EQ(ascii.header, b("Subject: a\"b"));
}

// A body asked for in part comes as "BODY[TEXT]<0>"; a part that does not
// start at the beginning is no start of the body but the rest of one, kept
// apart with where it starts. Whether the part is the whole body follows
// from the cap and the message's size.
TEST(ImapFetch, PartialTextAndWhetherItIsWhole) {
    auto part = fetch("* 1 FETCH (UID 4 RFC822.SIZE 12 BODY[HEADER] {6}\r\nA: b\r\n "
                      "BODY[TEXT]<0> {4}\r\nabcd)");
    EXPECT_EQ(part.body, b("abcd"));
    EXPECT_FALSE(part.text_from);
    auto rest = fetch("* 1 FETCH (UID 4 BODY[TEXT]<5> {1}\r\nx)");
    EXPECT_FALSE(rest.body);
    ASSERT_TRUE(rest.text_from);
    EXPECT_EQ(rest.text_from->origin, 5u);
    EXPECT_EQ(rest.text_from->bytes, b("x"));
    auto both = fetch("* 1 FETCH (UID 4 BODY[TEXT]<0> {1}\r\nx BODY[TEXT]<9> {1}\r\ny)");
    EXPECT_EQ(both.body, b("x"));
    ASSERT_TRUE(both.text_from);
    EXPECT_EQ(both.text_from->origin, 9u);
    EXPECT_EQ(both.text_from->bytes, b("y"));
    // Only a TEXT section with a readable origin is a rest; a header or a
    // numbered section from further in is neither start nor rest.
    for (const char* line :
         {"* 1 FETCH (UID 4 BODY[HEADER]<3> {1}\r\nx)", "* 1 FETCH (UID 4 BODY[1]<3> {1}\r\nx)",
          "* 1 FETCH (UID 4 BODY[TEXT]<x> {1}\r\nx)", "* 1 FETCH (UID 4 BODY[TEXT]<> {1}\r\nx)"}) {
        auto other = fetch(line);
        EXPECT_FALSE(other.body) << line;
        EXPECT_FALSE(other.header) << line;
        EXPECT_FALSE(other.text_from) << line;
    }

    struct Case {
        std::optional<std::string> header, body;
        std::optional<std::uint64_t> size;
        std::uint64_t cap;
        bool whole;
    };
    const Case cases[] = {
        {"A: b\r\n", "abcd", 10, 5, true},            // shorter than the cap
        {"A: b\r\n", "abcd", 10, 4, true},            // at the cap, header and body make the size
        {"A: b\r\n", "abcd", 11, 4, false},           // at the cap, more to come
        {"A: b\r\n", "abcd", std::nullopt, 4, false}, // at the cap, size unknown
        {std::nullopt, "abcd", 4, 4, false},          // at the cap, header unknown
        {"A: b\r\n", std::nullopt, 6, 4, false},      // no body at all
        {"A: b\r\n", "", 6, 1, true},
    };
    for (const auto& c : cases) {
        FetchItem item;
        if (c.header)
            item.header = b(*c.header);
        if (c.body)
            item.body = b(*c.body);
        item.rfc822_size = c.size;
        EXPECT_EQ(text_is_whole(item, c.cap), c.whole)
            << c.body.value_or("-") << " size " << c.size.value_or(0) << " cap " << c.cap;
    }
}

// From a line the reader is done with, a header or body literal that makes
// up most of the line's block takes the block instead of a copy (a large
// body was held twice, in the line and out of it); anything else is read as
// from a line kept. Either way the item holds what parse_fetch_item gives,
// and the budget what the item and what is left of the line hold.
TEST(ImapFetch, ALargeSectionTakesTheLinesBlock) {
    // Bytes that tell one place in the literal from another.
    auto pattern = [](std::size_t n, char salt) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
        return out;
    };
    auto literal = [](const std::string& bytes) {
        return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
    };
    const std::string big = pattern(20000, 'b');
    const std::string other = pattern(20000, 'o');
    const std::string small = pattern(2000, 's');
    enum class Takes { Nothing, Header, Body, Rest };
    struct Case {
        const char* name;
        std::string line;
        Takes takes;
        // Room the line's block has past the line, as a rest's line is read
        // with room for the start it completes.
        std::size_t room = 0;
    };
    const Case cases[] = {
        {"a body", "* 1 FETCH (UID 7 BODY[TEXT] " + literal(big) + ")\r\n", Takes::Body},
        {"a header", "* 2 FETCH (UID 8 FLAGS (\\Seen) BODY[HEADER] " + literal(big) + ")\r\n",
         Takes::Header},
        {"a body after a small header",
         "* 3 FETCH (UID 9 RFC822.SIZE 20006 BODY[HEADER] {6}\r\nA: b\r\n BODY[TEXT]<0> " +
             literal(big) + ")\r\n",
         Takes::Body},
        {"a body before a numbered section it wins over",
         "* 4 FETCH (BODY[TEXT] " + literal(big) + " BODY[2] {2}\r\nxx)\r\n", Takes::Body},
        {"a body that replaces an earlier one",
         "* 5 FETCH (BODY[TEXT] \"x\" BODY[TEXT] " + literal(big) + ")\r\n", Takes::Body},
        {"a body replaced by a later one",
         "* 6 FETCH (BODY[TEXT] " + literal(big) + " BODY[TEXT] \"x\")\r\n", Takes::Nothing},
        {"a body replaced by a later NIL",
         "* 6 FETCH (BODY[TEXT] " + literal(big) + " BODY[TEXT] NIL)\r\n", Takes::Nothing},
        {"header and body of like size",
         "* 7 FETCH (BODY[HEADER] " + literal(other) + " BODY[TEXT] " + literal(big) + ")\r\n",
         Takes::Nothing},
        {"a quoted body, its escapes removed",
         "* 8 FETCH (BODY[TEXT] \"" + big + "\\\"" + big + "\")\r\n", Takes::Nothing},
        {"the rest of a body, from where it was cut",
         "* 9 FETCH (UID 3 BODY[TEXT]<5> " + literal(big) + ")\r\n", Takes::Rest},
        {"a short rest, in a block with room for its start",
         "* 9 FETCH (UID 3 BODY[TEXT]<60000> " + literal(small) + ")\r\n", Takes::Rest, 60000},
        {"a short rest, in a block with room beyond its start",
         "* 9 FETCH (UID 3 BODY[TEXT]<5> " + literal(small) + ")\r\n", Takes::Nothing, 60000},
        {"a short body, in a block with room",
         "* 9 FETCH (UID 3 BODY[TEXT] " + literal(small) + ")\r\n", Takes::Nothing, 60000},
        {"a rest replaced by a later NIL",
         "* 9 FETCH (UID 3 BODY[TEXT]<5> " + literal(big) + " BODY[TEXT]<5> NIL)\r\n",
         Takes::Nothing},
        {"a numbered section after the text",
         "* 10 FETCH (BODY[TEXT] \"t\" BODY[1] " + literal(big) + ")\r\n", Takes::Nothing},
        {"a literal in an item nobody reads", "* 11 FETCH (UID 4 X-ODD " + literal(big) + ")\r\n",
         Takes::Nothing},
        {"no FETCH response", "* 12 EXISTS\r\n", Takes::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto copied = parse_fetch_item(as_bytes(c.line));
        ASSERT_TRUE(copied) << copied.error().detail;

        Bytes line = to_bytes(c.line);
        line.reserve(line.size() + c.room);
        const std::uint8_t* block = line.data();
        MemoryBudget budget;
        ASSERT_TRUE(budget.charge(heap_size_of(line))); // as the line reader hands it out
        auto taken = parse_fetch_item_taking(line, budget);
        ASSERT_TRUE(taken) << taken.error().detail;
        ASSERT_EQ(taken->has_value(), copied->has_value());
        if (!*taken) {
            EXPECT_EQ(as_text(line), c.line);
            EXPECT_EQ(budget.held(), heap_size_of(line));
            continue;
        }
        const FetchItem& item = **taken;
        const FetchItem& want = **copied;
        EXPECT_EQ(item.seq, want.seq);
        EXPECT_EQ(item.uid, want.uid);
        EXPECT_EQ(item.flags, want.flags);
        EXPECT_EQ(item.rfc822_size, want.rfc822_size);
        EXPECT_EQ(item.header, want.header);
        EXPECT_EQ(item.body, want.body);
        ASSERT_EQ(item.text_from.has_value(), want.text_from.has_value());
        if (item.text_from) {
            EXPECT_EQ(item.text_from->origin, want.text_from->origin);
            EXPECT_EQ(item.text_from->bytes, want.text_from->bytes);
        }
        const std::optional<Bytes> no_rest;
        const std::optional<Bytes>& section = c.takes == Takes::Header ? item.header
                                              : c.takes == Takes::Body ? item.body
                                                                       : no_rest;
        const Bytes* taken_bytes = c.takes == Takes::Rest && item.text_from
                                       ? &item.text_from->bytes
                                       : (section ? &*section : nullptr);
        if (c.takes == Takes::Nothing) {
            EXPECT_EQ(as_text(line), c.line);
            EXPECT_EQ(budget.held(), heap_size_of(line) + held_size(item));
        } else {
            ASSERT_TRUE(taken_bytes);
            EXPECT_EQ(taken_bytes->data(), block);
            EXPECT_TRUE(line.empty());
            EXPECT_EQ(heap_size_of(line), 0u);
            EXPECT_EQ(budget.held(), held_size(item));
        }
    }
}

TEST(ImapFetch, Envelope) {
    // Literal subject with 8-bit bytes, a group marker, an address without
    // host and an encoded name kept as sent.
    std::string subject = "\xe4\xbd\xa0\xe5\xa5\xbd =?utf-8?q?x?=";
    std::string line =
        "* 3 FETCH (ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" {" +
        std::to_string(subject.size()) + "}\r\n" + subject +
        " ((\"=?utf-8?b?5byg5LiJ?=\" NIL \"zhang\" \"example.com\")) "
        "NIL NIL ((NIL NIL \"group\" NIL) (\"\" NIL \"a\" \"b.org\") (NIL NIL \"nohost\" NIL) "
        "(NIL NIL NIL NIL)) NIL NIL \"\" \"<m1@x>\"))\r\n";
    auto f = fetch(line);
    ASSERT_TRUE(f.envelope);
    const auto& e = *f.envelope;
    EXPECT_EQ(e.date, "Wed, 17 Jul 1996 02:23:25 -0700");
    EXPECT_EQ(e.subject, subject);
    ASSERT_EQ(e.from.size(), 1u);
    EXPECT_EQ(e.from[0], (EnvelopeAddress{"zhang@example.com", "=?utf-8?b?5byg5LiJ?="}));
    EXPECT_TRUE(e.sender.empty());
    ASSERT_EQ(e.to.size(), 1u);
    EXPECT_EQ(e.to[0], (EnvelopeAddress{"a@b.org", std::nullopt}));
    EXPECT_TRUE(e.cc.empty());
    EXPECT_FALSE(e.in_reply_to);
    EXPECT_EQ(e.message_id, "<m1@x>");

    // A literal subject that is not valid UTF-8 has no text.
    auto bad = fetch("* 3 FETCH (ENVELOPE (NIL {1}\r\n\xff NIL NIL NIL NIL NIL NIL NIL NIL))");
    ASSERT_TRUE(bad.envelope);
    EXPECT_FALSE(bad.envelope->subject);

    auto nine = fetch("* 3 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL) UID 4)");
    EXPECT_FALSE(nine.envelope);
    EXPECT_EQ(nine.uid, 4u);
    EXPECT_FALSE(fetch("* 3 FETCH (ENVELOPE NIL)").envelope);
}

// A quoted text loses its escapes and has the bytes that are no UTF-8
// replaced, with escapes or without.
TEST(ImapFetch, QuotedTextsLoseEscapesAndBadBytes) {
    struct Case {
        std::string quoted;
        std::string text;
    };
    const Case cases[] = {
        {"plain words", "plain words"},
        {"say \\\"hi\\\" now", "say \"hi\" now"},
        {"back\\\\slash", "back\\slash"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"bad \\\xff escaped", "bad \xEF\xBF\xBD escaped"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        auto f = fetch("* 3 FETCH (ENVELOPE (NIL \"" + c.quoted + "\" ((\"" + c.quoted +
                       "\" NIL \"a\" \"b.org\")) NIL NIL NIL NIL NIL NIL NIL))");
        ASSERT_TRUE(f.envelope);
        ASSERT_EQ(f.envelope->from.size(), 1u);
        if (c.text.empty()) {
            EXPECT_FALSE(f.envelope->subject);
            EXPECT_FALSE(f.envelope->from[0].name);
        } else {
            EXPECT_EQ(f.envelope->subject, c.text);
            EXPECT_EQ(f.envelope->from[0].name, c.text);
        }
    }
}

// An address's parts in every form a server may send them: the email is
// "mailbox@host" of their texts, and an address whose mailbox or host has
// no text, or an empty one, is left out.
TEST(ImapFetch, EnvelopeAddressParts) {
    struct Case {
        std::string address; // the items of one address list
        std::optional<std::string> email;
        std::optional<std::string> name;
    };
    const std::string long_local = "first.middle.last.name";
    const Case cases[] = {
        {"NIL NIL \"a\" \"b.org\"", "a@b.org", std::nullopt},
        {"\"Sender Name Longer Than Fifteen\" NIL \"" + long_local + "\" \"mail.example.com\"",
         long_local + "@mail.example.com", "Sender Name Longer Than Fifteen"},
        {"NIL NIL \"we\\\"ird\\\\\" \"b.org\"", "we\"ird\\@b.org", std::nullopt},
        {"NIL NIL \"a\" \"ex\\\\ample.org\"", "a@ex\\ample.org", std::nullopt},
        {"NIL NIL \"caf\xe9\" \"b.org\"", "caf\xEF\xBF\xBD@b.org", std::nullopt},
        {"NIL NIL caf\xe9 b.org", "caf\xEF\xBF\xBD@b.org", std::nullopt},
        {"NIL NIL \"\xe5\xbc\xa0\xe4\xb8\x89\" \"\xe4\xbe\x8b.cn\"",
         "\xe5\xbc\xa0\xe4\xb8\x89@\xe4\xbe\x8b.cn", std::nullopt},
        {"{5}\r\nZhang NIL {5}\r\nzhang {11}\r\nexample.com", "zhang@example.com", "Zhang"},
        {"{2}\r\n\xff\xfe NIL \"a\" \"b.org\"", "a@b.org", std::nullopt},
        {"NIL NIL {1}\r\n\xff \"b.org\"", std::nullopt, std::nullopt},
        {"NIL NIL \"a\" {1}\r\n\xff", std::nullopt, std::nullopt},
        {"NIL NIL {0}\r\n \"b.org\"", std::nullopt, std::nullopt},
        {"NIL NIL atom host.org", "atom@host.org", std::nullopt},
        {"\"\" NIL \"a\" \"b.org\"", "a@b.org", std::nullopt},
        {"\"say \\\"hi\\\"\" NIL \"a\" \"b.org\"", "a@b.org", "say \"hi\""},
        {"(\"list\") NIL \"a\" \"b.org\"", "a@b.org", std::nullopt},
        {"NIL (\"@route\") \"a\" \"b.org\" \"more\" (x)", "a@b.org", std::nullopt},
        {"NIL NIL \"\" \"b.org\"", std::nullopt, std::nullopt},
        {"NIL NIL \"a\" \"\"", std::nullopt, std::nullopt},
        {"NIL NIL NIL \"b.org\"", std::nullopt, std::nullopt},
        {"NIL NIL \"group\" NIL", std::nullopt, std::nullopt},
        {"NIL NIL (\"a\") \"b.org\"", std::nullopt, std::nullopt},
        {"NIL NIL \"a\"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The same address in the From and the Cc list, with a valid one
        // after it in each.
        const std::string list = "((" + c.address + ") (NIL NIL \"z\" \"y.org\"))";
        auto f = fetch("* 3 FETCH (ENVELOPE (NIL NIL " + list + " NIL NIL NIL " + list +
                       " NIL NIL NIL) UID 9)");
        EXPECT_EQ(f.uid, 9u);
        ASSERT_TRUE(f.envelope);
        for (const auto* addresses : {&f.envelope->from, &f.envelope->cc}) {
            std::vector<EnvelopeAddress> expected;
            if (c.email)
                expected.push_back({*c.email, c.name});
            expected.push_back({"z@y.org", std::nullopt});
            EXPECT_EQ(*addresses, expected);
        }
        EXPECT_TRUE(f.envelope->sender.empty());
        EXPECT_TRUE(f.envelope->to.empty());
    }
}

// Each text field of the envelope in the forms a server may send it; an
// empty text is none.
TEST(ImapFetch, EnvelopeTextFields) {
    struct Case {
        std::string value;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"NIL", std::nullopt},
        {"\"\"", std::nullopt},
        {"{0}\r\n", std::nullopt},
        {"\"<short@x>\"", "<short@x>"},
        {"\"<a.rather.long.message.id@example.com>\"", "<a.rather.long.message.id@example.com>"},
        {"{17}\r\n<m1@example.com>\"", "<m1@example.com>\""},
        {"{2}\r\n\xc3\x28", std::nullopt},
        {"\"tab\\\\ and \\\"quotes\\\"\"", "tab\\ and \"quotes\""},
        {"\"\xe4\xbd\xa0\xe5\xa5\xbd\"", "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"\"half \xe4\xbd\"", "half \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"atom", "atom"},
        {"(\"a list\" \"of two\")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        for (int field = 0; field < 4; ++field) {
            std::string items[10] = {"NIL", "NIL", "NIL", "NIL", "NIL",
                                     "NIL", "NIL", "NIL", "NIL", "NIL"};
            const int at[] = {0, 1, 8, 9};
            items[at[field]] = c.value;
            std::string line = "* 3 FETCH (UID 5 ENVELOPE (";
            for (int i = 0; i < 10; ++i)
                line += (i ? " " : "") + items[i];
            line += ") FLAGS (\\Seen))";
            auto f = fetch(line);
            ASSERT_TRUE(f.envelope);
            EXPECT_EQ(f.uid, 5u);
            EXPECT_EQ(f.flags, std::vector<std::string>{"\\Seen"});
            const Envelope& e = *f.envelope;
            const std::optional<std::string>* fields[] = {&e.date, &e.subject, &e.in_reply_to,
                                                          &e.message_id};
            for (int other = 0; other < 4; ++other)
                EXPECT_EQ(*fields[other], other == field ? c.text : std::nullopt) << other;
        }
    }
}

TEST(ImapSearch, Numbers) {
    struct Case {
        const char* in;
        std::vector<std::uint32_t> want;
    };
    const Case cases[] = {
        {"SEARCH 3 x 5", {3, 5}},
        {"search +3 4294967296 \"7\"", {3, 7}},
        {"SEARCH", {}},
        {"ESEARCH 3", {}},
        {"SEARCH 3 \"unclosed", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_search_response(as_bytes(c.in)), c.want) << c.in;
}

TEST(ImapCopyuid, Forms) {
    using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        std::vector<std::string> lines;
        P want;
    };
    const Case cases[] = {
        {{"A0003 OK [COPYUID 9 3 4] done\r\n"}, P({9, 4})},
        {{"A0003 OK [COPYUID 9 3:5 4:6] done"}, P({9, 4})},
        {{"A0003 OK [COPYUID 9 3,5 4,6] done"}, std::nullopt},
        {{"A0003 OK [copyuid +9 3 4]"}, P({9, 4})},
        {{"A0003 OK [COPYUID 9 3]"}, std::nullopt},
        {{"A0003 OK done"}, std::nullopt},
        // The first line that mentions it decides; later lines are not tried.
        {{"* OK [COPYUID x 1 2]", "A1 OK [COPYUID 9 3 4]"}, std::nullopt},
        {{"* 1 EXISTS", "A1 OK [COPYUID 9 3 4]"}, P({9, 4})},
        {{"A1 OK [COPYUID 9 3 4"}, P({9, 4})},
        {{"A1 OK [COPYUID 9 5:3 6:4]"}, P({9, 4})},
        // No UIDVALIDITY, sets that do not pair off, and UIDs out of range
        // are no answer at all.
        {{"A1 OK [COPYUID 0 3 4]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 3 4:6]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 3:4 7]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 3 4294967295]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 3:4 4294967294:4294967295]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 4294967295 4]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 3 0]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 3 4294967296]"}, std::nullopt},
        {{"A1 OK [COPYUID 9 3 4294967294]"}, P({9, 4294967294u})},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> lines;
        for (const auto& l : c.lines)
            lines.push_back(b(l));
        EXPECT_EQ(parse_copyuid(lines), c.want) << c.lines.back();
    }
}

TEST(ImapCapabilities, Words) {
    auto a = parse_imap_capabilities({"imap4rev1", "idle", "starttls"});
    EXPECT_TRUE(a.idle);
    EXPECT_TRUE(a.starttls);
    EXPECT_FALSE(a.condstore);
    auto b2 = parse_imap_capabilities({"STARTTLSX", "XIDLE", "CONDSTORE", "QRESYNC", "SPECIAL-USE",
                                       "UIDPLUS", "LITERAL+", "AUTH=PLAIN"});
    EXPECT_EQ(b2, (ImapCapabilities{true, true, true, true, true, true, false}));
    EXPECT_EQ(parse_imap_capabilities({}), ImapCapabilities{});
}

// The limit grows with the bytes received up to the ceiling, and a product
// or sum past the largest size is the ceiling, not a wrapped small number.
// A charge fits up to the limit exactly; the first that does not fails and
// leaves the budget exhausted, so that even nothing fails after it.
TEST(MemoryBudgetLimit, GrowsWithTheWireUpToTheCeilingAndNeverWraps) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t ceiling, per_byte, allowance, received, limit;
    };
    const Case cases[] = {
        {1000, 0, 100, 5, 100},
        {1000, 4, 100, 5, 120},
        {1000, 4, 100, 300, 1000},
        {kMax, 4, 100, kMax / 4, kMax},
        {kMax, 4, 100, kMax / 4 - 25, kMax - 3},
        {kMax, 2, kMax - 1, 1, kMax},
        {kMax, 2, kMax - 2, 1, kMax},
        {kMax, 2, kMax - 3, 1, kMax - 1},
        {500, kMax, 0, 2, 500},
        {500, 0, kMax, 2, 500},
    };
    for (const auto& c : cases) {
        MemoryBudget budget(c.ceiling, c.per_byte, c.allowance);
        budget.add_received(c.received);
        EXPECT_EQ(budget.limit(), c.limit) << c.per_byte << " " << c.allowance << " " << c.received;
    }
    MemoryBudget budget(1000, 0, 100);
    ASSERT_TRUE(budget.charge(60));
    ASSERT_TRUE(budget.charge(40));
    EXPECT_FALSE(budget.exhausted());
    EXPECT_FALSE(budget.charge(1));
    EXPECT_TRUE(budget.exhausted());
    budget.release(100);
    EXPECT_FALSE(budget.charge(0));
    EXPECT_FALSE(budget.has_room(0));
}
