/*
 * Checks the mail sanitiser from its smallest helpers up to whole messages. Table-driven tests
 * compare exact output or exact decisions of the text-level image step, sanitize_html, the CSS and
 * attribute filters and the URL reader. Markup whose precise output does not matter goes to
 * check_sanitized instead, which calls the sanitiser itself and returns a list of problems, empty
 * when the result holds up. The tests share no mutable state and may run in any order. Rows are
 * checked with EXPECT macros, so one failing row does not hide the ones after it.
 */
#include "mail/css_declarations.hpp"
#include "mail/sanitizer.hpp"
#include "mail/url_check.hpp"

#include "sanitizer_invariants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace orvan::mail;
using orvan::mail::testing::check_sanitized;

namespace {

// Expected on links in the output even when their href was refused: `<a
// href="javascript:alert(1)">x</a>` keeps its text and still gets this attribute. The order of the
// three tokens matters, because the tests compare whole strings.
constexpr const char* kRel = "rel=\"noopener noreferrer nofollow\"";

// One row of an exact-output table. The members are std::string because some expectations are
// joined at run time from kRel. A row written as a plain literal is cut at its first NUL byte when
// converted, so inputs holding a NUL cannot be added here that way; DisarmsKnownAttacks has a
// string_view loop for them.
struct Case {
    std::string input;
    std::string expected;
};

// Turns a list of problems into text that can be compared with "" and printed on failure. An empty
// list gives "", while a list with a single empty entry gives "\n", so a reported problem can
// never look like success, even if its message is blank.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += x + "\n";
    return s;
}

} // namespace

TEST(HoldBackRemoteImages, RenamesOnlyTheFirstRemoteSrcOfImageTags) {
    // Rows whose two strings are equal matter as much as the renamed ones. `<img\vsrc=...>` stays
    // because a vertical tab is not HTML white space, so the tag name runs on and is not `img`.
    // `https:/a/b` stays because two slashes are needed. `https&#58;//a/b` stays because character
    // references are not decoded in raw text; the table in AppliesThePolicy shows a similar
    // address being held back after parsing.
    const Case cases[] = {
        // Capitals stay as they were, apart from the renamed attribute.
        {R"~(<IMG SRC="HTTPS://EXAMPLE.COM/A.PNG" ALT="X">)~",
         R"~(<IMG data-jurl="HTTPS://EXAMPLE.COM/A.PNG" ALT="X">)~"},
        {"<img src=https://a.example/x.png>", "<img data-jurl=https://a.example/x.png>"},
        {"<img alt=a src = 'http://a.example/' >", "<img alt=a data-jurl = 'http://a.example/' >"},
        {"<img\nsrc=\"https://a/\">", "<img\ndata-jurl=\"https://a/\">"},
        {"<img src=\"  https://a/ \">", "<img data-jurl=\"  https://a/ \">"},
        // Attributes are read as the parser reads them: "/" and a closing
        // quote separate them, a quote inside an unquoted value is part of it.
        {"<img/src=\"https://a/\">", "<img/data-jurl=\"https://a/\">"},
        {"<img alt=a'b src=https://a/1><img src=https://a/2>",
         "<img alt=a'b data-jurl=https://a/1><img data-jurl=https://a/2>"},
        {"<img alt=\"a\"src=https://a/1>", "<img alt=\"a\"data-jurl=https://a/1>"},
        {"<img alt=\"a\"/SRC='https://a/1'/>", "<img alt=\"a\"/data-jurl='https://a/1'/>"},
        {"<img alt=\"a'\" src=https://a/1 title='b\"'>",
         "<img alt=\"a'\" data-jurl=https://a/1 title='b\"'>"},
        // The parser reads <image> as <img>.
        {"<image src=https://a/1>", "<image data-jurl=https://a/1>"},
        {"<imgsrc=\"https://a/\">", "<imgsrc=\"https://a/\">"},
        {"<imagery src=\"https://a/\">", "<imagery src=\"https://a/\">"},
        {"<img\vsrc=\"https://a/\">", "<img\vsrc=\"https://a/\">"},
        // Not a `src`, or not a remote one.
        {R"~(<img srcset="https://a/ 1x">)~", R"~(<img srcset="https://a/ 1x">)~"},
        {R"~(<img xsrc="https://a/">)~", R"~(<img xsrc="https://a/">)~"},
        {R"~(<img src>)~", R"~(<img src>)~"},
        {R"~(<img src="cid:part1@x">)~", R"~(<img src="cid:part1@x">)~"},
        {R"~(<img src="data:image/png;base64,AAAA">)~",
         R"~(<img src="data:image/png;base64,AAAA">)~"},
        {R"~(<img src="ftp://a/b">)~", R"~(<img src="ftp://a/b">)~"},
        {R"~(<img src="https:/a/b">)~", R"~(<img src="https:/a/b">)~"},
        {R"~(<img src="https&#58;//a/b">)~", R"~(<img src="https&#58;//a/b">)~"},
        // A ">" inside quotes does not end the tag.
        {R"~(<img alt="a>b" src="https://a/">)~", R"~(<img alt="a>b" data-jurl="https://a/">)~"},
        {R"~(<img src="https://a/1" src="https://a/2">)~",
         R"~(<img data-jurl="https://a/1" src="https://a/2">)~"},
        // Only the first `src` counts, as in the parser.
        {R"~(<img src="cid:x" src="https://a/2">)~", R"~(<img src="cid:x" src="https://a/2">)~"},
        // A quoted value is no attribute.
        {R"~(<img alt="x src=http://e/" src="https://a/">)~",
         R"~(<img alt="x src=http://e/" data-jurl="https://a/">)~"},
        // Unterminated tag: it runs to the end of the text.
        {"x<img src=https://a/", "x<img data-jurl=https://a/"},
        {"<img ", "<img "},
        {"<img", "<img"},
        {"你<img src='https://例子.中国/图.png'>好",
         "你<img data-jurl='https://例子.中国/图.png'>好"},
        {"<img src=\"https://a/\"><p><img src=\"http://b/\">",
         "<img data-jurl=\"https://a/\"><p><img data-jurl=\"http://b/\">"},
    };
    // The input is streamed as the failure message because the rows have no names; it is what
    // identifies the row that broke.
    for (const auto& c : cases)
        EXPECT_EQ(hold_back_remote_images(c.input), c.expected) << c.input;
}

// Compares the serialised result character by character, so the table also fixes attribute order,
// quoting and escaping. A change that is harmless to a browser, such as writing a no-break space
// as a raw character instead of `&nbsp;`, still fails here.
TEST(SanitizeHtml, AppliesThePolicy) {
    // A std::string copy is needed for the concatenations below: "<a " + kRel would try to add two
    // pointers and would not compile.
    const std::string rel = kRel;
    // Some expectations follow from HTML parsing rules. With `data-jurl="javascript:x"` ahead of a
    // remote src, renaming the src makes a second data-jurl; the parser keeps the first, which is
    // no web address, so a bare `<img>` is left. After `<pre>` the parser drops one newline, so
    // two are written to keep the one that counts. For references, 0x110000 is one past the last
    // code point and gives U+FFFD, 0x10FFFD is kept, and 65 gives "A" despite its leading zeros.
    const Case cases[] = {
        // Remote images.
        // The held-back address is written as the URL parser reads it, so
        // that the fetch asks for the same resource the browser would.
        {R"~(<IMG SRC="HTTPS://EXAMPLE.COM/A.PNG" ALT="X">)~",
         R"~(<img data-jurl="https://EXAMPLE.COM/A.PNG" alt="X">)~"},
        {"<img src=\"https://a.example/very/long/\r\npath/x.png?a=1\tb\">",
         R"~(<img data-jurl="https://a.example/very/long/path/x.png?a=1b">)~"},
        {"<img src=\"Https://a.example/my picture.png\">",
         R"~(<img data-jurl="https://a.example/my%20picture.png">)~"},
        {R"~(<img/src="https://a/">)~", R"~(<img data-jurl="https://a/">)~"},
        {"<img alt=a'b src=https://a/1><img src=https://a/2>",
         R"~(<img alt="a'b" data-jurl="https://a/1"><img data-jurl="https://a/2">)~"},
        {"<img/src=https://a/1>", R"~(<img data-jurl="https://a/1">)~"},
        {R"~(<img alt="a"src=https://a/1>)~", R"~(<img alt="a" data-jurl="https://a/1">)~"},
        {"<image src=https://a/1>", R"~(<img data-jurl="https://a/1">)~"},
        // Sources the text-level step cannot read are held back on the tree.
        {R"~(<img src="ht&#x74;ps&#58;//a/b">)~", R"~(<img data-jurl="https://a/b">)~"},
        {R"~(<img src=" HTTP://a/b">)~", R"~(<img data-jurl="http://a/b">)~"},
        {R"~(<img data-jurl="javascript:x" src="https://a/">)~", "<img>"},
        {R"~(<img srcset="https://a/ 1x" src="cid:x" width="10" height="20">)~",
         R"~(<img width="10" height="20">)~"},
        {R"~(<img src="data:image/png;base64,AAAA" alt="d">)~", R"~(<img alt="d">)~"},
        {R"~(<img src="https://a/1" src="https://a/2">)~", R"~(<img data-jurl="https://a/1">)~"},
        {R"~(<img alt="x src=http://e/" src="https://a/">)~",
         R"~(<img alt="x src=http://e/" data-jurl="https://a/">)~"},
        {R"~(<img data-jurl="https://a/b">)~", R"~(<img data-jurl="https://a/b">)~"},
        // Only a well-formed web address travels in data-jurl.
        {R"~(<img data-jurl="javascript:alert(1)">)~", "<img>"},
        {R"~(<img data-jurl="file:///etc/passwd">)~", "<img>"},
        {R"~(<img data-jurl="/relative.png">)~", "<img>"},
        {R"~(<img data-jurl="https://">)~", "<img>"},
        // Links.
        {R"~(<a href="javascript:alert(1)">x</a>)~", "<a " + rel + ">x</a>"},
        {R"~(<a href="mailto:a@b.example">m</a>)~",
         R"~(<a href="mailto:a@b.example" )~" + rel + ">m</a>"},
        {R"~(<a href="HTTPS://A.EXAMPLE/">h</a>)~",
         R"~(<a href="HTTPS://A.EXAMPLE/" )~" + rel + ">h</a>"},
        {R"~(<a href="#top">t</a>)~", R"~(<a href="#top" )~" + rel + ">t</a>"},
        {R"~(<a href="/path?q=1&amp;r=2">p</a>)~",
         R"~(<a href="/path?q=1&amp;r=2" )~" + rel + ">p</a>"},
        {R"~(<a href="ftp://a.example/">f</a>)~", "<a " + rel + ">f</a>"},
        {R"~(<a rel="opener" target="_blank" name="n">x</a>)~", "<a " + rel + ">x</a>"},
        // Document structure.
        {"<html><head><title>T</title></head><body><p>Only this</p></body></html>",
         "<p>Only this</p>"},
        {"<html><head><title>T</title><body><p>Hello</p>", "<p>Hello</p>"},
        {"<head><meta charset=utf-8><body>Hello world", "Hello world"},
        {"<p>a<!--x--!>b</p><p>c</p>", "<p>ab</p><p>c</p>"},
        {R"~(<table><tr><td colspan="2" rowspan="3">1</td></tr></table>)~",
         "<table><tbody><tr><td>1</td></tr></tbody></table>"},
        {"<iframe>i</iframe><form><b>f</b></form><object><i>o</i></object><embed>e",
         "i<div><b>f</b></div><i>o</i>e"},
        {"<script>alert(1)</script><style>p{}</style>after", "after"},
        {R"~(<div class="c" id="i" lang="en" title="t" dir="rtl">x</div>)~", "<div>x</div>"},
        {"<o:p>word</o:p><w:Sdt>processor</w:Sdt>", "wordprocessor"},
        {"a<!-- hidden -->b", "ab"},
        // Unwrapping can leave markup that the page's parser would rebuild
        // differently; the result is what that parse gives.
        {"<p><svg><foreignObject><div>x</div></foreignObject></svg></p>",
         "<p></p><div>x</div><p></p>"},
        {"<table><tfoot><tr><td>t</td></tr></tfoot></table>",
         "<table><tbody><tr><td>t</td></tr></tbody></table>"},
        {"<p>unclosed <b>bold", "<p>unclosed <b>bold</b></p>"},
        {"<pre>\n\nfirst line</pre>", "<pre>\n\nfirst line</pre>"},
        {"5 < 6 & \"q\" \xC2\xA0", "5 &lt; 6 &amp; \"q\" &nbsp;"},
        {R"~(<p title="x">"a" &amp; 'b'</p>)~", "<p>\"a\" &amp; 'b'</p>"},
        // Numeric references past U+10FFFF, however long, stand for U+FFFD.
        {"a&#xA4aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;b", "a\uFFFDb"},
        {"a&#99999999999999999999999999999999b", "a\uFFFDb"},
        {"a&#x110000;&#x10FFFD;&#0000000000000000000065;", "a\uFFFD\U0010FFFDA"},
        {R"~(<a href="/&#xFFFFFFFFFFFFFFFFFF;">x</a>)~", "<a href=\"/\uFFFD\" " + rel + ">x</a>"},
        {R"~(<img alt="&quot;<b>&amp;">)~", R"~(<img alt="&quot;&lt;b&gt;&amp;">)~"},
        // Styles.
        {R"~(<p style="COLOR : Red;;font-weight:bold;">s</p>)~",
         R"~(<p style="color: Red; font-weight: bold">s</p>)~"},
        {R"~(<p style="color: red; position: absolute">s</p>)~",
         R"~(<p style="color: red">s</p>)~"},
        {R"~(<p style="background-color: url(https://t/)">s</p>)~", "<p>s</p>"},
        {R"~(<p style="">s</p>)~", "<p>s</p>"},
        {R"~(<p style="font-family: Sans POSITION">s</p>)~", "<p>s</p>"},
        {R"~(<p style="background-color: u&#114;l(x)">s</p>)~", "<p>s</p>"},
        {R"~(<p style="background-color: u\72 l(https://t/)">s</p>)~", "<p>s</p>"},
        {R"~(<p style="color: red; width: exp/* */ression(alert(1))">s</p>)~",
         R"~(<p style="color: red">s</p>)~"},
        {R"~(<font color="red" face="Arial, sans-serif" size="+1" style="COLOR:blue">f</font>)~",
         R"~(<font color="red" face="Arial, sans-serif" size="+1" style="color: blue">f</font>)~"},
        {R"~(<font color="red;" face="宋体" size="12px">f</font>)~", "<font>f</font>"},
        {R"~(<font size=" 3 ">f</font>)~", R"~(<font size=" 3 ">f</font>)~"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_html(c.input), c.expected) << c.input;
}

// Looks at what the reader sees rather than at what is forbidden. Dropping a background while
// keeping white text, or dropping a style sheet that hid a preheader, would give output that
// passes the allow-list yet shows the message wrongly. Hidden elements therefore keep their
// content under an inline `display: none`, unless the element itself would be unwrapped; then its
// content goes too, since nothing is left to carry the style.
TEST(SanitizeHtml, ShowsWhatTheOriginalShowsAndHidesWhatItHides) {
    // The cascade rows follow CSS specificity. `.h.show` has two classes against one for `.h`, so
    // its `display:block` wins and "b" shows. `p.k` counts one class and one type, which beats the
    // later `.k` with one class, so "c" stays hidden; order decides only between equals. An inline
    // style beats `.h`, but not the `!important` in `.i`. In the background rows, a declaration
    // made from bgcolor follows the ones already in the style attribute, and gives way when that
    // attribute sets a background itself.
    const Case cases[] = {
        // Light text on a dark table: the background colour stays with the
        // text colour (bgcolor as background-color, the shorthand's colour).
        {R"~(<table bgcolor="#1a1a1a"><tr><td><font color="#ffffff">Dark</font></td></tr></table>)~",
         R"~(<table style="background-color: #1a1a1a"><tbody><tr><td><font color="#ffffff">Dark</font></td></tr></tbody></table>)~"},
        {R"~(<table><tr><td bgcolor="000000" style="color:#fff">x</td></tr></table>)~",
         R"~(<table><tbody><tr><td style="color: #fff; background-color: #000000">x</td></tr></tbody></table>)~"},
        {R"~(<table bgcolor="#fff" style="background:#222">x</table>)~",
         R"~(x<table style="background-color: #222"></table>)~"},
        {R"~(<div style="background: #000 url(https://t/x.png) no-repeat; color: #eee">x</div>)~",
         R"~(<div style="background-color: #000; color: #eee">x</div>)~"},
        {R"~(<div style="background:RGB(0, 0, 0)">x</div>)~",
         R"~(<div style="background-color: RGB(0, 0, 0)">x</div>)~"},
        {R"~(<div style="background: none repeat center">x</div>)~", "<div>x</div>"},
        // A background that cannot be kept takes the text colours inside it
        // along, until an element paints a colour of its own.
        {R"~(<div style="background-image:url(https://t/d.png)"><p style="color:#fff;font-weight:bold">w</p></div>)~",
         R"~(<div><p style="font-weight: bold">w</p></div>)~"},
        {R"~(<table><tr><td background="https://t/d.png"><font color="#fff">a</font><div style="background-color:#fff"><span style="color:#333">b</span></div></td></tr></table>)~",
         R"~(<table><tbody><tr><td><font>a</font><div style="background-color: #fff"><span style="color: #333">b</span></div></td></tr></tbody></table>)~"},
        {R"~(<table><tr><td bgcolor="chucknorris"><font color="white">c</font></td></tr></table>)~",
         R"~(<table><tbody><tr><td><font>c</font></td></tr></tbody></table>)~"},
        {R"~(<div style="background: linear-gradient(#000, #333); color: white">g</div>)~",
         "<div>g</div>"},
        // The body's colours, which the fragment parser drops with the body.
        {R"~(<html><body bgcolor="#000" text="#eee"><p>Hi</p></body></html>)~",
         R"~(<div style="background-color: #000; color: #eee"><p>Hi</p></div>)~"},
        {R"~(<body style="background-color:#111;color:#fafafa;font-family:x">Hi</body>)~",
         R"~(<div style="background-color: #111; color: #fafafa">Hi</div>)~"},
        {R"~(<body background="https://t/x.png"><font color="white">Hi</font></body>)~",
         "<font>Hi</font>"},
        // Hidden text stays hidden: a preheader, an alternative for other
        // mail programs. "none" is the one display value kept.
        {R"~(<div style="display:none;font-size:1px;color:#fff;max-height:0">Preheader</div><p>Body</p>)~",
         R"~(<div style="display: none; font-size: 1px; color: #fff">Preheader</div><p>Body</p>)~"},
        {R"~(<span style="DISPLAY: None !important">x</span>)~",
         R"~(<span style="display: none">x</span>)~"},
        {R"~(<span style="display:n\6f ne">x</span>)~",
         R"~(<span style="display: none">x</span>)~"},
        {R"~(<div style="display:block">x</div>)~", "<div>x</div>"},
        {R"~(<div style="display:none url(x)">x</div>)~", "<div>x</div>"},
        // What the message's style sheets hide stays hidden, though the
        // sheets and the classes and ids they match are dropped.
        {R"~(<style>.hide{display:none}</style><div class="hide">secret</div><p>Body</p>)~",
         R"~(<div style="display: none">secret</div><p>Body</p>)~"},
        {R"~(<html><head><style type="text/css"><!-- /* preheader */ .preheader { color: red; display: none !important; } --></style></head><body><span class="preheader" style="font-size:1px">Half off</span><p>Sale</p></body></html>)~",
         R"~(<span style="font-size: 1px; display: none">Half off</span><p>Sale</p>)~"},
        {R"~(<style>DIV.a, #x {display:none} td > .b {display:none} table .c{display:none}</style><div class="z a">1</div><span class="a">2</span><p id="x">3</p><table><tr><td><span class="b">4</span><span><i class="b">5</i></span><b class="c">6</b></td></tr></table>)~",
         R"~(<div style="display: none">1</div><span>2</span><p style="display: none">3</p><table><tbody><tr><td><span style="display: none">4</span><span><i>5</i></span><b style="display: none">6</b></td></tr></tbody></table>)~"},
        {R"~(<p class="late">x</p><style>.late{display:none}</style>)~",
         R"~(<p style="display: none">x</p>)~"},
        // The cascade decides: a later or more specific rule, the style
        // attribute, !important.
        {R"~(<style>.h{display:none} .h.show{display:block} p.k{display:none} .k{display:block} .i{display:none!important}</style><div class="h">a</div><div class="h show">b</div><p class="k">c</p><div class="h" style="display:inline">d</div><div class="i" style="display:block">e</div>)~",
         R"~(<div style="display: none">a</div><div>b</div><p style="display: none">c</p><div>d</div><div style="display: none">e</div>)~"},
        {R"~(<style>.s{display:block!important}</style><div class="s" style="display:none">shown</div>)~",
         "<div>shown</div>"},
        // Nothing is hidden by what may not apply or is not understood: a
        // rule inside @media, a pseudo-class, a list with a selector not
        // understood, a sheet for print, a class in another letter case.
        {R"~(<style>@media (max-width:600px){.m{display:none}} .p:hover{display:none} .q, .r + .s{display:none} .t{color:red;position:fixed}</style><style media="print">.u{display:none}</style><style>.V{display:none}</style><div class="m">m</div><div class="p">p</div><div class="q">q</div><div class="t">t</div><div class="u">u</div><div class="v">v</div>)~",
         "<div>m</div><div>p</div><div>q</div><div>t</div><div>u</div><div>v</div>"},
        {R"~(<!-- <style>.a{display:none}</style> --><div class="a">a</div><textarea><style>.b{display:none}</style></textarea><div class="b">b</div>)~",
         "<div>a</div><div>&lt;style&gt;.b{display:none}&lt;/style&gt;</div><div>b</div>"},
        // An element that would be unwrapped goes with what it holds.
        {R"~(<style>section.x{display:none}</style><section class="x">gone</section><section>kept</section><form style="display:none"><label>gone too</label></form>)~",
         "kept"},
        // The hidden attribute hides unless the message sets a display.
        {R"~(<div hidden>h</div><p hidden style="display:block">shown</p>)~",
         R"~(<div style="display: none">h</div><p>shown</p>)~"},
        // Broken sheets are read as the browser reads them: a block open at
        // the end closes there; a comment open at the end takes the rest.
        {R"~(<style>.a{display:none</style><div class="a">x</div>)~",
         R"~(<div style="display: none">x</div>)~"},
        {R"~(<style>}}{{ .b{display:none} "open</style><div class="b">y</div>)~", "<div>y</div>"},
        {R"~(<style>.c{display:none} /* open .d{display:none}</style><p class="c">c</p><p class="d">d</p>)~",
         R"~(<p style="display: none">c</p><p>d</p>)~"},
        // Form controls keep their text, each apart from the next.
        {R"~(<form action="https://x.example/"><label>Your e-mail</label><input type="email" name="e" placeholder="you@x"><select name="f"><option>Weekly option</option></select><button type="submit">Subscribe now</button></form>)~",
         "<div><div>Your e-mail</div><div><div>Weekly option</div></div><div>Subscribe "
         "now</div></div>"},
        {R"~(<p>Go: <input type="SUBMIT" value="Send it"><input type="hidden" value="secret"></p>)~",
         "<p>Go: </p><div>Send it</div><p></p>"},
        {"<textarea>line one\nline two</textarea>", "<div>line one\nline two</div>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_html(c.input), c.expected) << c.input;
        // Takes the input, not the output compared above, because check_sanitized runs
        // sanitize_html itself. It adds what an exact match cannot show: that the expected text is
        // itself within the allow-list and survives a second pass unchanged. Joining the list
        // first puts the problems into the failure message.
        EXPECT_EQ(join(check_sanitized(c.input)), "") << c.input;
    }
}

// Sheets and markup built to make matching expensive: the work has a bound,
// past which no more elements are hidden by rules (their text shows).
TEST(SanitizeHtml, StyleRuleMatchingIsBounded) {
    // 5000 rules meet 300 elements, which makes 1,500,000 pairs before any ancestor is looked at.
    // Each selector is a chain of universal selectors ending in `.x`, so deep in the tree it can
    // be matched against the ancestors in a great many ways, and a matcher that tries them all
    // without a limit would not finish in reasonable time.
    std::string sheet = "<style>";
    for (int i = 0; i < 5000; ++i)
        sheet += "* * * * * * * * * * * * * * * .x{display:none}";
    std::string html = sheet + "</style>";
    // The divs are left open on purpose: each one nests in the one before, so the last has 299 div
    // ancestors for the selector chain to walk. The parser closes them at the end of the input.
    for (int i = 0; i < 300; ++i)
        html += "<div class=\"x\">";
    html += "deep";
    std::string out = sanitize_html(html);
    // Searches for the text instead of comparing the whole output, because how many of the divs
    // get `display: none` depends on where the bound falls. The text must be there either way: a
    // hidden div keeps its content, and one past the bound simply stays visible.
    EXPECT_NE(out.find("deep"), std::string::npos);
    EXPECT_EQ(join(check_sanitized(html)), "");
}

// Fixes both sides of the length limit for one declaration value: 512 characters pass and 513 do
// not.
TEST(SanitizeHtml, LimitsCssDeclarationValues) {
    std::string v512(512, 'a');
    std::string v513(513, 'a');
    // The value has a space on either side, 514 characters as written, and still passes. The
    // length is thus counted after trimming, and an implementation that measured first would fail
    // here.
    EXPECT_EQ(sanitize_html("<p style=\"color: " + v512 + " \">x</p>"),
              "<p style=\"color: " + v512 + "\">x</p>");
    // The value is dropped whole and not cut to 512 characters. As it was the only declaration,
    // the style attribute goes with it.
    EXPECT_EQ(sanitize_html("<p style=\"color: " + v513 + "\">x</p>"), "<p>x</p>");
}

// Covers a single declaration first and then whole style attributes. A declaration that passes
// comes back in a normal form: property name in lower case, one space after the colon, outer white
// space gone, and the value otherwise as written. " Font-Size :\t12PX !important " thus becomes
// "font-size: 12PX !important", with the capitals of the value intact.
TEST(FilterCss, KeepsListedPropertiesWithSafeValues) {
    struct Row {
        const char* declaration;
        // std::nullopt means the declaration is refused. It is distinct from an empty string,
        // which would claim that an empty declaration may be written out.
        std::optional<std::string> expected;
    };
    // The escape rows follow CSS syntax. In `u\72 l(x)`, hex 72 is "r" and the one space after it
    // belongs to the escape, so the browser reads `url(x)`. An escape takes at most six hex
    // digits, so `\000075rl(x)` is `url(x)` as well, and CR LF after an escape counts as one white
    // space. Backslash-newline vanishes inside a string, which turns 'posi\⏎tion' into a refused
    // word, but is no escape outside one, so `ur\⏎l(x)` stays. Decoding serves the check only:
    // `"\5B8B\4F53"` is returned undecoded.
    const Row rows[] = {
        {"color: red", "color: red"},
        {" Font-Size :\t12PX !important ", "font-size: 12PX !important"},
        {"font-family: \"Microsoft YaHei\", 'SimSun'",
         "font-family: \"Microsoft YaHei\", 'SimSun'"},
        {"text-align:center", "text-align: center"},
        {"\u3000line-height\u3000:\u00A01.5\u2003", "line-height: 1.5"},
        {"color", std::nullopt},
        {": red", std::nullopt},
        {"colour: red", std::nullopt},
        {"margin: 0", std::nullopt},
        {"color:", std::nullopt},
        {"color:  \t", std::nullopt},
        {"background-color: URL(x)", std::nullopt},
        {"color: expression(alert(1))", std::nullopt},
        {"color: javascript:x", std::nullopt},
        {"color: @import x", std::nullopt},
        {"color: behavior", std::nullopt},
        {"color: -moz-binding", std::nullopt},
        {"color: attr(x)", std::nullopt},
        {"color: image-set(x)", std::nullopt},
        {"color: element(x)", std::nullopt},
        {"text-align: Position", std::nullopt},
        // Values are also checked as the browser reads them: escapes decoded,
        // comments gone.
        {"background-color: u\\72 l(x)", std::nullopt},
        {"color: \\65 xpression(1)", std::nullopt},
        {"color: exp/**/ression(1)", std::nullopt},
        {"color: \\000075rl(x)", std::nullopt},
        {"color: \\75\\72\\6C(x)", std::nullopt},
        {"color: \\55 \\52 \\4c (x)", std::nullopt},
        {"color: \\75\r\nrl(x)", std::nullopt},
        {"color: p\\osition", std::nullopt},
        {"color: j\\61vascript:x", std::nullopt},
        {"font-family: \"\\40 import\"", std::nullopt},
        {"font-family: 'posi\\\ntion'", std::nullopt},
        // What only looks like an escape or a comment stays as written.
        {"font-family: \"/*\", serif", "font-family: \"/*\", serif"},
        {"color: red /* note */", "color: red /* note */"},
        {"font-family: \"\\5B8B\\4F53\"", "font-family: \"\\5B8B\\4F53\""},
        {"font-family: \"a\\\"b\"", "font-family: \"a\\\"b\""},
        {"color: ur\\\nl(x)", "color: ur\\\nl(x)"},
        // A value that would run on into the next declaration is dropped.
        {"font-family: \"Arial", std::nullopt},
        {"font-family: 'Arial\\'", std::nullopt},
        {"color: red /* note", std::nullopt},
        {"color: red\\", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(filter_css_declaration(r.declaration), r.expected) << r.declaration;

    // filter_style splits at semicolons, filters each piece and joins the survivors with "; ".
    // Empty pieces, as between two semicolons, vanish without spoiling their neighbours.
    EXPECT_EQ(filter_style("COLOR : Red;;font-weight:bold;"), "color: Red; font-weight: bold");
    EXPECT_EQ(filter_style("margin:0; color:red; position: fixed"), "color: red");
    // With nothing left the answer is nullopt and not "", so that the caller can remove the
    // attribute; AppliesThePolicy shows `<p style="">` coming out as `<p>`.
    EXPECT_EQ(filter_style(""), std::nullopt);
    EXPECT_EQ(filter_style(";;"), std::nullopt);
    EXPECT_EQ(filter_style("color: u/*; font-size: */rl(x)"), "font-size: */rl(x)");
    // The semicolon inside the quotes splits the text too, giving `font-family: 'a` and `color:
    // red'`. Each half has an unclosed quote, so both are refused and nothing remains.
    EXPECT_EQ(filter_style("font-family: 'a; color: red'"), std::nullopt);
}

// Tests check_font_attribute by itself and then filter_attribute, which picks the check that fits
// the element and the attribute. Names match in either letter case at both levels.
TEST(FilterFontAttributes, ChecksEachAttribute) {
    struct Row {
        const char* name;
        // A std::string, unlike the name, because the length rows build their values at run time.
        std::string value;
        bool keep;
    };
    // Outer spaces are ignored when a value is judged: 128 letters with a space on both sides are
    // 130 characters and still pass, while 129 letters do not. A value of nothing but spaces
    // counts as empty and fails. `style` is refused here although font elements may carry one,
    // because it is not judged by this function; filter_attribute handles it below.
    const Row rows[] = {
        {"color", "#", false},
        {"color", "#abc", true},
        {"color", "#A0b1C2", true},
        {"color", "#aabbccdd", true},
        {"color", "#aabbccdde", false},
        {"color", "#12g", false},
        {"color", "rgb(1, 2, 3)", true},
        {"color", "RGBA(10%, 20%, 30%, 0.5)", true},
        {"color", "rgb(1,2,3", false},
        {"color", "rgb(", false},
        {"color", "rgb(a)", false},
        {"color", "red", true},
        {"color", " Red ", true},
        {"color", "red;", false},
        {"color", "dark red", false},
        {"face", "Arial, Helvetica, sans-serif", true},
        {"face", "\"Times New Roman\", 'x_y-z'", true},
        {"face", "宋体", false},
        {"face", "Arial;", false},
        {"face", std::string(128, 'a'), true},
        {"face", " " + std::string(128, 'a') + " ", true},
        {"face", std::string(129, 'a'), false},
        {"size", "3", true},
        {"size", "+2", true},
        {"size", "-1", true},
        {"size", " 3 ", true},
        {"size", "12px", false},
        {"size", "", false},
        {"size", "  ", false},
        {"SIZE", "3", true},
        {"", "3", false},
        {"style", "color: red", false},
        {"class", "x", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(check_font_attribute(r.name, r.value), r.keep) << r.name << "=" << r.value;

    // Keep leaves the attribute as it was written, including spaces the check ignored; in
    // AppliesThePolicy `size=" 3 "` comes out with its spaces.
    EXPECT_EQ(filter_attribute("FONT", "size", "3").kind, AttributeDecision::Kind::Keep);
    EXPECT_EQ(filter_attribute("font", "size", "x").kind, AttributeDecision::Kind::Remove);
    // Style is the case where the text itself changes, so the decision is Replace and `value`
    // holds the filtered style to write in place of the old one.
    auto style = filter_attribute("font", "STYLE", "COLOR:red");
    EXPECT_EQ(style.kind, AttributeDecision::Kind::Replace);
    EXPECT_EQ(style.value, "color: red");
    // The one declaration is refused, so no text is left to write. The decision is then Remove,
    // not Replace with an empty value.
    EXPECT_EQ(filter_attribute("p", "style", "margin:0").kind, AttributeDecision::Kind::Remove);
    // This judges the attribute by itself and is not the last word on a link's rel: in
    // AppliesThePolicy links end up with the full kRel value whether they came with a different
    // rel or with none.
    EXPECT_EQ(filter_attribute("a", "rel", "noopener").kind, AttributeDecision::Kind::Keep);
}

// The kind tells only whether the text parses as a URL with a scheme, not whether that scheme is
// allowed: `javascript:alert(1)` is Absolute. Callers must look at the scheme as well, and the
// scheme has to be given as the browser would understand it, in lower case and with ignored
// characters removed.
TEST(UrlCheck, ReadsSchemesAsABrowserDoes) {
    using K = UrlCheck::Kind;
    struct Row {
        const char* url;
        K kind;
        const char* scheme;
    };
    const Row rows[] = {
        {"https://example.com/a?b#c", K::Absolute, "https"},
        {"HTTP://EXAMPLE.COM", K::Absolute, "http"},
        {"  https://example.com  ", K::Absolute, "https"},
        {"mailto:someone@example.com", K::Absolute, "mailto"},
        {"java\tscript:alert(1)", K::Absolute, "javascript"},
        {"\x01javascript:alert(1)", K::Absolute, "javascript"},
        {"JaVaScRiPt:alert(1)", K::Absolute, "javascript"},
        {"vbscript:x", K::Absolute, "vbscript"},
        {"data:text/html,x", K::Absolute, "data"},
        {"/path", K::Relative, ""},
        {"#frag", K::Relative, ""},
        {"?q", K::Relative, ""},
        {"", K::Relative, ""},
        {"1http://x", K::Relative, ""},
        {"a b:c", K::Relative, ""},
        {"https://user:pw@example.com:8080/", K::Absolute, "https"},
        {"https://例子.中国/", K::Absolute, "https"},
        {"https://[::1]:443/", K::Absolute, "https"},
        {"https://192.168.0.1/", K::Absolute, "https"},
        {"https://0x7f.1/", K::Absolute, "https"},
        {"https://", K::Invalid, "https"},
        {"https:///", K::Invalid, "https"},
        {"https://user@/", K::Invalid, "https"},
        {"https://exa mple.com/", K::Invalid, "https"},
        {"https://a<b/", K::Invalid, "https"},
        {"https://example.com:99999/", K::Invalid, "https"},
        {"https://example.com:8x/", K::Invalid, "https"},
        {"https://[::1/", K::Invalid, "https"},
        {"https://[zz]/", K::Invalid, "https"},
        {"https://1.2.3.999/", K::Invalid, "https"},
        {"https://1.2.3.4.5/", K::Invalid, "https"},
        {"https://a%00b/", K::Invalid, "https"},
    };
    for (const auto& r : rows) {
        UrlCheck check = check_url(r.url);
        EXPECT_EQ(check.kind, r.kind) << r.url;
        EXPECT_EQ(check.scheme, r.scheme) << r.url;
    }
    EXPECT_TRUE(is_http_url("https://a.example/x.png"));
    EXPECT_FALSE(is_http_url("mailto:a@b"));
    // An address without a scheme takes the one of the page around it, so it is Relative to
    // check_url and cannot count as a web address, even though it names a host.
    EXPECT_FALSE(is_http_url("//a.example/x.png"));
}

// Known ways of getting script or remote content past a sanitiser. Whatever
// the output is, it must hold nothing outside the allow-list and must read
// back as itself.
TEST(SanitizeHtml, DisarmsKnownAttacks) {
    // No expected output is given, so a vector can be added without working out what the parser
    // makes of it; one whose exact result matters belongs in a Case table. The `~` delimiter of
    // the raw strings is needed because many vectors contain `)"`, as in `alert(1)"`, which would
    // end a plain R"(...)" literal early. Line breaks inside a raw string are part of the vector,
    // as in the `<pre>` one.
    const char* vectors[] = {
        // Event handlers and script URLs in every attribute.
        R"~(<img src=x onerror=alert(1)>)~",
        R"~(<body onload=alert(1)><p onclick="x" onmouseover='y'>t</p>)~",
        R"~(<a href="javascript:alert(1)" onfocus=alert(2) autofocus>x</a>)~",
        R"~(<a href="  JaVaScRiPt:alert(1)">x</a>)~",
        R"~(<a href="java&#x09;script:alert(1)">x</a>)~",
        R"~(<a href="&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)">x</a>)~",
        R"~(<a href="data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==">x</a>)~",
        R"~(<a href="vbscript:msgbox(1)">x</a>)~",
        R"~(<img data-jurl="javascript:alert(1)" alt="javascript:x" width="javascript:1">)~",
        R"~(<img data-jurl="data:image/svg+xml,<svg onload=alert(1)>">)~",
        R"~(<div style="background-image: url(javascript:alert(1))">x</div>)~",
        R"~(<div style="color: red; background: url(https://track.example/p.gif)">x</div>)~",
        R"~(<div style="width: expression(alert(1))">x</div>)~",
        R"~(<div style="@import 'https://evil.example/x.css'; color: red">x</div>)~",
        R"~(<div style="behavior: url(x.htc); -moz-binding: url(x.xml#y)">x</div>)~",
        R"~(<div style="color: red; position: fixed; top: 0">x</div>)~",
        R"~(<div style="font-family: '\75 rl(x)'">x</div>)~",
        // Remote content.
        R"~(<img srcset="https://track.example/a.png 1x, https://track.example/b.png 2x">)~",
        R"~(<picture><source srcset="https://t.example/a.png"><img src="https://t.example/b.png"></picture>)~",
        R"~(<video poster="https://t.example/p.png" src="https://t.example/v.mp4"></video>)~",
        R"~(<audio src="https://t.example/a.mp3"></audio><track src="https://t.example/t.vtt">)~",
        R"~(<link rel="stylesheet" href="https://evil.example/x.css">)~",
        R"~(<table background="https://t.example/bg.png"><tr><td background="https://t.example/c.png">x</td></tr></table>)~",
        R"~(<body background="https://t.example/bg.png">x</body>)~",
        R"~(<input type="image" src="https://t.example/i.png">)~",
        // Elements that load or run things.
        R"~(<base href="https://evil.example/"><a href="/x">x</a>)~",
        R"~(<meta http-equiv="refresh" content="0;url=https://evil.example/">)~",
        R"~(<object data="https://evil.example/x.swf"><param name="movie" value="x.swf"></object>)~",
        R"~(<embed src="https://evil.example/x.swf">)~",
        R"~(<iframe srcdoc="<script>alert(1)</script>"></iframe>)~",
        R"~(<iframe src="javascript:alert(1)"></iframe>)~",
        R"~(<frameset><frame src="https://evil.example/"></frameset>)~",
        R"~(<form action="https://evil.example/"><input name="p"><button formaction="javascript:alert(1)">b</button></form>)~",
        R"~(<applet code="x.class"></applet><marquee onstart=alert(1)>m</marquee>)~",
        R"~(<details open ontoggle=alert(1)><summary>s</summary></details>)~",
        R"~(<isindex action="javascript:alert(1)" type=image>)~",
        // SVG and MathML.
        R"~(<svg onload=alert(1)><script>alert(2)</script></svg>)~",
        R"~(<svg><a xlink:href="javascript:alert(1)"><text>t</text></a></svg>)~",
        R"~(<svg><animate attributeName="href" to="javascript:alert(1)"/><set attributeName="onmouseover" to="alert(1)"/></svg>)~",
        R"~(<svg><foreignObject><iframe src="javascript:alert(1)"></iframe></foreignObject></svg>)~",
        R"~(<svg><style>@import url(https://evil.example/x.css);</style><image href="https://t.example/i.png"/></svg>)~",
        R"~(<svg><p><style><img src=x onerror=alert(1)></style></p></svg>)~",
        R"~(<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>)~",
        R"~(<math><mi xlink:href="javascript:alert(1)">x</mi></math>)~",
        R"~(<math href="javascript:alert(1)">x</math>)~",
        R"~(<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">)~",
        R"~(<math><mtext><h1><a><h6></a></h6><mglyph><svg><mtext><style><a title="</style><img src onerror=alert(1)>"></style></h1>)~",
        // Malformed and nested markup.
        R"~(<<img src=x onerror=alert(1)//<)~",
        R"~(<img """><script>alert(1)</script>">)~",
        R"~(<img src="x` `<script>alert(1)</script>"` `>)~",
        R"~(<a href="https://ok.example/"<img src=x onerror=alert(1)>x</a>)~",
        R"~(<scr<script>ipt>alert(1)</scr</script>ipt>)~",
        R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>)~",
        R"~(<xmp><img src=x onerror=alert(1)></xmp><plaintext><b>p)~",
        R"~(<textarea><img src=x onerror=alert(1)></textarea><title><b>t</b></title>)~",
        R"~(<template><img src=x onerror=alert(1)></template>)~",
        R"~(<a href="https://a/"><a href="javascript:alert(1)">inner</a></a>)~",
        R"~(<p><div><p>x</div></p><table><p>foster<td>cell)~",
        R"~(<table><tfoot><tr><td>f</td></tr></tfoot><form><tr><td>x)~",
        R"~(<select><option><img src=x onerror=alert(1)></option></select>)~",
        R"~(<pre>

x</pre><listing>

y</listing>)~",
        "<p>\r\n&#13;x&#0;y</p>",
        R"~(<!--><img src=x onerror=alert(1)>-->)~",
        R"~(<!-- --!><img src=x onerror=alert(1)> -->)~",
        R"~(<![CDATA[<img src=x onerror=alert(1)>]]>)~",
        R"~(<?xml version="1.0"?><!DOCTYPE html><p>x</p>)~",
        R"~(<div<div>x</div>)~",
        "<img src=\"https://a/\xff\xfe\"><p>\xed\xa0\x80</p>",
        // Items, headings and annotations the parser closes by itself.
        "<ul><li>a<div><li>b</div></ul><h2><h3>c</h3></h2><ruby><p><rt>r</ruby>",
    };
    for (const char* v : vectors) {
        auto problems = check_sanitized(v);
        EXPECT_TRUE(problems.empty()) << v << "\n" << join(problems);
    }
    using namespace std::string_view_literals;
    // NUL bytes need a loop of their own: a const char* would end at the first one, whereas the
    // `sv` suffix takes the length from the literal, so `"\0"sv` is one byte long. A `\0` escape
    // takes up to three octal digits, so the character right after it must not be a digit from 0
    // to 7.
    for (auto v : {"<p>x\0y</p>"sv, "<img alt=\"a\0b\" data-jurl=\"https://a/\0\">"sv, "\0"sv}) {
        auto problems = check_sanitized(v);
        EXPECT_TRUE(problems.empty()) << join(problems);
    }
}

// Inputs that once broke the sanitiser or its checks, and the seeds of the
// fuzzing corpus: every one must pass the same checks.
TEST(SanitizeHtml, CorpusFilesPassTheChecks) {
    // ORVAN_SOURCE_DIR has to be defined by the build, so the test finds the corpus whatever its
    // working directory. A file placed directly in this directory is picked up without a code
    // change; the iterator does not descend into subdirectories. If the directory is missing, the
    // iterator throws and the test fails.
    auto dir = std::filesystem::path(ORVAN_SOURCE_DIR) / "core/mail/tests/data/sanitizer_corpus";
    // Counts the files read, because the loop would pass without checking anything if the
    // directory were empty.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Binary mode hands the sanitiser the exact bytes. Text mode on Windows would turn CR LF
        // into LF and so change inputs in which the carriage return matters.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        // Copies the whole file, NUL bytes included. For an empty file this sets the fail bit on
        // `content`, which does no harm: str() still returns "", and the empty input is checked
        // like the others.
        content << in.rdbuf();
        auto problems = check_sanitized(content.str());
        EXPECT_TRUE(problems.empty()) << entry.path() << "\n" << join(problems);
        ++files;
    }
    EXPECT_GT(files, 0u);
}
