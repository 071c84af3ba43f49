/*
 * Checks how addresses are collected from a message, how anchors are judged, and how a plain-text
 * body becomes a page with marked addresses. Most page tests pass links, collected or written by
 * hand, to build_plain_html, then compare the page with one put together from small helpers or
 * walk it with a strict scanner that counts the marks. The anchor tests work on tables of input
 * and expected result, and print the failing input. Collecting and marking are separate steps: the
 * collector may return addresses that the page builder then leaves as plain text.
 */
#include "api/message_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvan::api;

namespace {

// A std::string copy, because a string_view cannot be joined to literals with +.
const std::string kP = std::string(kPlainParagraphOpen);

// Wraps the expected paragraphs in the real head and tail, so comparisons cover the whole page
// byte for byte.
std::string page_of(const std::string& body_markup) {
    return std::string(kPlainPageHead) + body_markup + std::string(kPlainPageTail);
}

// Takes text that is already escaped and uses it twice, as attribute value and as content. An
// address with & must be passed with &amp;.
std::string mark(const std::string& escaped) {
    return "<a data-jurl=\"" + escaped + "\">" + escaped + "</a>";
}

// Checks that the body of a page is nothing but paragraphs of text and
// address marks whose content is their own attribute value: no link text
// ever reaches markup. Returns the number of marks, or -1 with a message.
int count_marks_of_safe_page(const std::string& page, std::string* why) {
    if (!page.starts_with(kPlainPageHead) || !page.ends_with(kPlainPageTail)) {
        *why = "head or tail";
        return -1;
    }
    // A view into page without its head and tail. All positions below count from the start of this
    // view.
    std::string_view body(page);
    body.remove_prefix(kPlainPageHead.size());
    body.remove_suffix(kPlainPageTail.size());
    int marks = 0;
    bool in_paragraph = false;
    std::size_t pos = 0;
    // Each round consumes one tag together with the text before it. Since body text is escaped, a
    // raw '<' can only start markup made by the builder, and anything but the three known forms
    // ends the walk.
    while (pos < body.size()) {
        std::size_t lt = body.find('<', pos);
        if (lt == std::string_view::npos) {
            if (!in_paragraph) {
                *why = "text outside a paragraph";
                return -1;
            }
            // The rest is text inside a paragraph that never closes. in_paragraph stays true, so
            // the check after the loop reports it.
            break;
        }
        if (lt > pos && !in_paragraph) {
            *why = "text outside a paragraph";
            return -1;
        }
        std::string_view rest = body.substr(lt);
        // Accepted only outside a paragraph, so a nested opening tag falls through to the
        // unexpected markup branch.
        if (!in_paragraph && rest.starts_with(kPlainParagraphOpen)) {
            in_paragraph = true;
            pos = lt + kPlainParagraphOpen.size();
        } else if (in_paragraph && rest.starts_with("</p>")) {
            in_paragraph = false;
            pos = lt + 4;
        } else if (in_paragraph && rest.starts_with("<a data-jurl=\"")) {
            // The opening text up to and including the quote is 14 characters long.
            std::size_t value_start = lt + 14;
            std::size_t quote = body.find('"', value_start);
            // The first quote must end both the value and the tag. A quote let through from an
            // address, as in x" onmouseover=, is followed by something other than '>' and fails
            // here.
            if (quote == std::string_view::npos || body.substr(quote, 2) != "\">") {
                *why = "broken mark";
                return -1;
            }
            std::string_view value = body.substr(value_start, quote - value_start);
            if (value.find('<') != std::string_view::npos) {
                *why = "markup inside a mark's address";
                return -1;
            }
            // The content must repeat the attribute value byte for byte and then close at once, so
            // no other text or tag fits inside a mark.
            std::string closing = std::string(value) + "</a>";
            if (body.substr(quote + 2, closing.size()) != closing) {
                *why = "mark content differs from its address";
                return -1;
            }
            ++marks;
            // Skips the two characters after the value, then the content and closing tag. For the
            // value "ab" in a mark at 0, the value starts at 14, the quote is at 16, closing is 6
            // long, and the next position is 24.
            pos = quote + 2 + closing.size();
        } else {
            *why = "unexpected markup at " + std::string(rest.substr(0, 40));
            return -1;
        }
    }
    if (in_paragraph) {
        *why = "unclosed paragraph";
        return -1;
    }
    return marks;
}

TEST(PlainPage, HeadForbidsScriptsAndKeepsItsShape) {
    // The head is the documented one with "script-src 'none'" in place of
    // the inline-script allowance, hence 9 bytes shorter than 319.
    EXPECT_EQ(kPlainPageHead.size(), 310u);
    // The quote after 'none' closes the attribute, so this also shows that script-src is the last
    // directive of the policy.
    EXPECT_NE(kPlainPageHead.find("script-src 'none'\""), std::string_view::npos);
    EXPECT_EQ(kPlainPageHead.find("script-src 'unsafe-inline'"), std::string_view::npos);
    // Pins the length of the opening tag, so a change to its markup has to be made knowingly here
    // too.
    EXPECT_EQ(kPlainParagraphOpen.size(), 50u);
}

TEST(PlainPage, LinesAndEscaping) {
    // A newline ends a line rather than starting another, so "one\n" is one paragraph and "\n\n"
    // is two empty ones. "\r\n" counts as one break, while a lone "\r" stays in the text. The NUL
    // row passes its length of 8 because a plain literal would stop after "nul".
    struct Case {
        std::string body, page_body;
    } cases[] = {
        {"", ""},
        {"one", kP + "one</p>"},
        {"one\n", kP + "one</p>"},
        {"a<b & \"c\" 'd' >", kP + "a&lt;b &amp; &quot;c&quot; &#39;d&#39; &gt;</p>"},
        {"l1\r\n\r\nl3", kP + "l1</p>" + kP + "</p>" + kP + "l3</p>"},
        {"\n\n", kP + "</p>" + kP + "</p>"},
        {"a\rb\n", kP + "a\rb</p>"},
        {std::string("nul\0byte", 8), kP + std::string("nul\0byte", 8) + "</p>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_plain_html(c.body, {}), page_of(c.page_body)) << c.body;
}

TEST(PlainPage, MarksEveryOccurrenceOfListedAddresses) {
    std::string body = "See http://a.example/x, then (http://a.example/x) and "
                       "https://b.example/?q=1&r=2.\nmailto:me@c.example";
    auto links = collect_message_links(std::nullopt, body);
    // The body holds three web addresses, but the repeated one is listed once. The mailto address
    // is not collected from plain text, and the comma, bracket and full stop after the addresses
    // are left out.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0], (MessageLinkDto{"http://a.example/x", "", false}));
    EXPECT_EQ(links[1], (MessageLinkDto{"https://b.example/?q=1&r=2", "", false}));
    // The one entry for a.example yields two marks. The & is plain in the link list and escaped in
    // both halves of the mark.
    EXPECT_EQ(build_plain_html(body, links),
              page_of(kP + "See " + mark("http://a.example/x") + ", then (" +
                      mark("http://a.example/x") + ") and " +
                      mark("https://b.example/?q=1&amp;r=2") + ".</p>" + kP +
                      "mailto:me@c.example</p>"));
}

TEST(PlainPage, OnlyWebAddressesAreMarked) {
    // A relative or script address from the HTML would otherwise turn every
    // "#" or "javascript:…" in the text into a mark.
    std::string html = "<a href=\"#\">top</a> <a href=\"javascript:alert(1)\">x</a> "
                       "<a href=\"data:text/html,hi\">d</a>";
    std::string body = "# javascript:alert(1) data:text/html,hi";
    auto links = collect_message_links(html, body);
    // The collector keeps all three anchors, so leaving them unmarked is the work of
    // build_plain_html.
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(build_plain_html(body, links),
              page_of(kP + "# javascript:alert(1) data:text/html,hi</p>"));
}

TEST(PlainPage, CraftedAddressesNeverReachMarkup) {
    // Addresses that contain one another, or the text of a mark's own
    // markup, are marked once each, longest first, in one pass.
    struct Case {
        std::string body;
        std::vector<MessageLinkDto> links;
        int marks;
    } cases[] = {
        {"http://e.example/p http://e.example",
         {{"http://e.example", "", false}, {"http://e.example/p", "", false}},
         2},
        {"x http://e.example/\"onmouseover=alert(1)//",
         {{"http://e.example/\"onmouseover=alert(1)//", "", false},
          {"http://e.example/", "", false}},
         1},
        {"http://e.example/<script>alert(1)</script>",
         {{"http://e.example/<script>alert(1)</script>", "", false},
          {"http://e.example/", "", false}},
         1},
        {"http://a.example/x&quot;http://a.example/x",
         {{"http://a.example/x", "", false},
          {"http://a.example/x&quot;http://a.example/x", "", false}},
         1},
        {"<a data-jurl=\"http://a.example\">http://a.example</a> http://a.example",
         {{"http://a.example", "", false}, {"http://a.example\">http://a.example</a>", "", false}},
         2},
        {"\xff\xfe http://a.example \xc3", {{"http://a.example", "", false}}, 1},
    };
    for (const auto& c : cases) {
        std::string why;
        std::string page = build_plain_html(c.body, c.links);
        // A malformed page gives -1, which equals no expected count, and why then names the first
        // problem found.
        EXPECT_EQ(count_marks_of_safe_page(page, &why), c.marks) << c.body << ": " << why;
    }
}

TEST(PlainPage, BodyCollectedLinksRoundTripSafely) {
    std::string body = "<http://a.example/a>\"http://b.example/'b'\" "
                       "http://c.example/c)d http://d.example/&lt;x "
                       "https://e.example/é?x=\"y\" http://f.example/http://g.example/";
    auto links = collect_message_links(std::nullopt, body);
    std::vector<std::string> urls;
    for (const auto& link : links)
        urls.push_back(link.url);
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "http://a.example/a", "http://b.example/'b'", "http://c.example/c",
                        "http://d.example/&lt;x",
                        "https://e.example/é?x=", "http://f.example/http://g.example/"}));
    std::string why;
    EXPECT_EQ(count_marks_of_safe_page(build_plain_html(body, links), &why), 6) << why;
}

TEST(PlainPage, OverlongBodyIsCutWithANote) {
    // In UTF-8 "é" takes two bytes, here the last one within the limit and the first one beyond
    // it. The cut must drop the character as a whole.
    std::string body(kPlainPageMaxBodyBytes - 1, 'a');
    body += "é tail";
    std::string page = build_plain_html(body, {});
    // The letter a needs no escaping, so the page exceeds the kept text only by head, tail, one
    // paragraph and the note. The 1024 bytes leave room for these.
    EXPECT_LT(page.size(), kPlainPageMaxBodyBytes + 1024);
    EXPECT_EQ(page.find("é"), std::string::npos);
    // The note belongs to the last paragraph and stands directly before its closing tag.
    EXPECT_NE(page.find(std::string(kPlainPageCutNote) + "</p>" + std::string(kPlainPageTail)),
              std::string::npos);
    std::string why;
    EXPECT_EQ(count_marks_of_safe_page(page, &why), 0) << why;
}

TEST(MessageLinks, ManyLinksInBoundedTime) {
    std::string body;
    constexpr int kLinks = 100000;
    // Even numbers end in a space and odd ones in a newline, so each line carries two addresses
    // and the page has many paragraphs as well as many marks.
    for (int i = 0; i < kLinks; ++i)
        body += "http://h" + std::to_string(i) + ".example/" + (i % 2 ? "\n" : " ");
    // Many "https://" after many "http://": each is looked for once.
    body += "https://last.example/";
    auto links = collect_message_links(std::nullopt, body);
    // No clock is read here. Work that grew with the square of the link count would show as a test
    // that takes far too long.
    ASSERT_EQ(links.size(), std::size_t(kLinks + 1));
    std::string why;
    EXPECT_EQ(count_marks_of_safe_page(build_plain_html(body, links), &why), kLinks + 1) << why;

    std::string html;
    for (int i = 0; i < kLinks; ++i)
        html += "<a href=\"https://a" + std::to_string(i) + ".example/\">a" + std::to_string(i) +
                ".example</a>";
    links = collect_message_links(html, "");
    ASSERT_EQ(links.size(), std::size_t(kLinks));
    // The visible text names the same host as the href, so even the last of the many anchors is
    // judged by its own pair.
    EXPECT_FALSE(links.back().risky);
}

TEST(MessageLinks, AnchorScan) {
    // In the first row two anchors share an href, and the entry keeps the text of the first. In
    // the second, "&amp;lt;" becomes "&lt;" and is not decoded again to "<", while "&copy;" stays
    // because it is not among the decoded entities.
    struct Case {
        std::string html, body;
        std::vector<MessageLinkDto> links;
    } cases[] = {
        {"<a href=\"https://a.example/\">A</a><a href=\"https://a.example/\">again</a>",
         "",
         {{"https://a.example/", "A", false}}},
        // Visible text decoded once; the href kept as written.
        {"<a href=\"https://a.example/?x=1&amp;y=2\">&amp;lt; &nbsp;&quot;&#39;&gt; &copy;</a>",
         "",
         {{"https://a.example/?x=1&amp;y=2", "&lt;  \"'> &copy;", false}}},
        // Quotes of both kinds, no quotes, upper-case names, a tab before href.
        {"<A HREF='https://b.example/'>b.example</A> <a\thref=1><a title=x\thref= "
         "https://c.example/ >c</a>",
         "",
         {{"https://b.example/", "b.example", false}, {"https://c.example/", "c", false}}},
        // "data-href" is not href; an anchor without href is skipped.
        {"<a data-href=\"https://x.example/\">x</a><a name=\"n\">n</a>", "", {}},
        {"<abbr title=\"t\">a</abbr><a href=\"mailto:me@d.example\">evil.example</a>",
         "",
         {{"mailto:me@d.example", "evil.example", false}}},
        // A body address equal to an anchor's href is the anchor's entry.
        {"<a href=\"https://e.example/\">e.example</a>",
         "see https://e.example/ and https://f.example/.",
         {{"https://e.example/", "e.example", false}, {"https://f.example/", "", false}}},
        // Markup inside an anchor stays in its text; no "</a>" ends the scan.
        {"<a href=\"https://g.example/\"><b>g.example</b></a><a href=\"https://h.example/\">h",
         "",
         {{"https://g.example/", "<b>g.example</b>", false}, {"https://h.example/", "h", false}}},
        {"<a href=\" https://i.example/ \">  spaced  </a>",
         "",
         {{"https://i.example/", "spaced", false}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(collect_message_links(c.html, c.body), c.links) << c.html;
}

TEST(MessageLinks, LinkHost) {
    // A host is expected only for http and https addresses with slashes after the scheme. It comes
    // back in lower case, without user information, port or final dot, and in its xn-- form, also
    // when written with percent escapes. A backslash counts as a slash, so in the fourth row the
    // host ends before "\@good.example".
    struct Case {
        std::string url;
        std::optional<std::string> host;
    } cases[] = {
        {"https://Www.Example.COM/path", "www.example.com"},
        {"http://user:pw@example.com:8080/x", "example.com"},
        {"HTTPS://example.com", "example.com"},
        {"https:\\\\evil.example\\@good.example", "evil.example"},
        {"https://evil.example#@good.example", "evil.example"},
        {"https://evil.example?@good.example", "evil.example"},
        {"https://bücher.example/", "xn--bcher-kva.example"},
        {"https://b%C3%BCcher.example/", "xn--bcher-kva.example"},
        {"https://example.com./", "example.com"},
        {"https://[::1]:8080/", "[::1]"},
        {"ftp://example.com/", std::nullopt},
        {"mailto:a@example.com", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https:example.com", std::nullopt},
        {"/relative", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_host(c.url), c.host) << c.url;
}

TEST(MessageLinks, DeceptiveAnchors) {
    struct Case {
        std::string url, text;
        bool risky;
    } cases[] = {
        {"https://www.bank.example/login", "https://www.bank.example/login", false},
        {"https://www.bank.example/", "bank.example", false},
        {"https://bank.example/", "www.bank.example", false},
        {"https://BANK.example/", "Bank.EXAMPLE", false},
        {"https://bank.example./", "bank.example", false},
        {"https://bank.example:8443/", "bank.example", false},
        {"https://evil.example/", "bank.example", true},
        // Look-alike suffixes and prefixes are other hosts.
        {"https://evilbank.example/", "bank.example", true},
        {"https://bank.example/", "evilbank.example", true},
        {"https://bank.example.evil.test/", "bank.example", true},
        {"https://bank.example/", "mybank.example and bank.example", true},
        // User information and fragments do not hide the real host.
        {"https://bank.example@evil.example/", "bank.example", true},
        {"https://evil.example#@bank.example", "bank.example", true},
        {"https://evil.example\\@bank.example", "bank.example", true},
        {"HTTPS://EVIL.example/", "bank.example", true},
        // IDNA on both sides.
        {"https://bücher.example/", "xn--bcher-kva.example", false},
        {"https://xn--bcher-kva.example/", "bücher.example", false},
        {"https://xn--bcher-kva.example/", "BÜCHER.example", false},
        {"https://b%C3%BCcher.example/", "bücher.example", false},
        {"https://apple.example/", "\xd0\xb0pple.example", true}, // Cyrillic a
        {"https://\xd0\xb0pple.example/", "apple.example", true},
        // Addresses written out in the text, in quotes or angle brackets.
        {"https://evil.example/", "https://www.bank.example/signin", true},
        {"https://evil.example/", "<https://bank.example/>", true},
        {"https://evil.example/", "\"bank.example\"", true},
        {"https://evil.example/", "'bank.example/login'", true},
        {"https://evil.example/", "访问www.bank.example了解更多", true},
        {"https://www.bank.example/", "访问www.bank.example了解更多", false},
        {"https://evil.example/", "（bank.example）", true},
        {"https://bank.example/", "【bank.example】", false},
        // Text that names no host.
        {"https://evil.example/", "click here", false},
        {"https://evil.example/", "version 1.2.3", false},
        {"https://evil.example/", "2nd.half", false},
        {"https://evil.example/", "a.b", false},
        {"https://evil.example/", "me@bank.example", false},
        {"https://evil.example/", "", false},
        // Only web addresses are judged.
        {"javascript:alert(1)", "bank.example", false},
        {"data:text/html,<b>x</b>", "bank.example", false},
        {"mailto:me@bank.example", "evil.example", false},
        {"/relative/path", "bank.example", false},
    };
    // The address and text are joined in the message because many rows share one of the two.
    for (const auto& c : cases)
        EXPECT_EQ(is_risky_anchor(c.url, c.text), c.risky) << c.url << " / " << c.text;
}

} // namespace
