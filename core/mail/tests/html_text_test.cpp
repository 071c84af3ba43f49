#include "mail/html_entities.hpp"
#include "mail/html_text.hpp"

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

struct Case {
    std::string_view in, out;
};

TEST(HtmlText, StripsBlocks) {
    const Case cases[] = {
        {"a<!-- c -->b<STYLE type=x>p{}</style >c<script>x</SCRIPT>d<header>e</header>",
         "abcd<header>e</header>"},
        {"keep<!-- never closed <p>x", "keep"},
        {"keep<style>p{color:red}", "keep"},
        {"a<head><title>t</title></head>b", "ab"},
        {"a<style>x</style", "a"},                            // no ">": resume after the name
        {"<script>s='</script>';</script>z", "';</script>z"}, // the first close counts
        {"<a title='<style>'>x</a>", "<a title='<style>'>x</a>"},
        {"<a title=\"x>y\">z", "<a title=\"x>y\">z"},
        {"<p title=\"<!--\">x<!--c-->y", "<p title=\"<!--\">xy"},
        {"1 < 2 <style2>x", "1 < 2 "}, // a digit may follow the name
        {"<scripts>x", "<scripts>x"},
        {"a <b unclosed 'quote <style>x</style>", "a <b unclosed 'quote <style>x</style>"},
        {"<style", "<style"}, // too short to be a block
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_html_blocks(c.in), c.out) << c.in;
}

// The head ends where the parser ends it: its end tag is optional, and the
// first text or element that cannot stand in a head closes it.
TEST(HtmlText, EndsTheHeadAsTheParserDoes) {
    const Case cases[] = {
        {"<html><head><title>T</title><body><p>Hello</p>", "<html><body><p>Hello</p>"},
        {"<head><meta charset=utf-8><body>Hello world", "<body>Hello world"},
        {"<HEAD lang=en>\n <title>T</title>\n Text right away", "Text right away"},
        {"<head><meta name=a content=b><p>x</p></head>y", "<p>x</p></head>y"},
        {"<head><title>T</title></body>after", "</body>after"},
        // What a head may hold is skipped whole, markup-like text included.
        {"<head><title><body>not yet</title><style>p{}</style><script>if(a<b)f()</script>"
         "<noscript><p>n</p></noscript><noframes><p>f</p></noframes><base href=x><link rel=y>"
         "<!-- <body> --><!doctype html><html x><head></p></head>z",
         "z"},
        {"<head><meta content=\"a>b <body>\"><p>x", "<p>x"},
        {"<head><template><p>in</p><template>t</template></template></head>out", "out"},
        {"<head>< 3", "< 3"},
        // A head that runs to the end of the text shows nothing.
        {"a<head><title>never closed", "a"},
        {"a<head><meta", "a"},
        {"a<head><!-- open", "a"},
        {"a<head>", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_html_blocks(c.in), c.out) << c.in;
}

// Comments end where the tokenizer ends them, and only a tag the tokenizer
// reads can hide a "<!--".
TEST(HtmlText, EndsCommentsAsTheParserDoes) {
    const Case cases[] = {
        {"<p>a<!--x--!>b</p><p>c</p>", "<p>ab</p><p>c</p>"},
        {"a<!-->b", "ab"},
        {"a<!--->b", "ab"},
        {"a<!---->b", "ab"},
        {"a<!-- x --->b", "ab"},
        {"a<!-- -- x --!x -- >y --!-->b", "ab"},
        {"a<!-- <!-- nested -->b", "ab"},
        // A bogus comment ends at the first ">".
        {"<? x <!-- y ?>z-->w", "<? x <!-- y ?>z-->w"},
        {"<!x \"<!--\">y-->z", "<!x \"<!--\">y-->z"},
        // Text elements hold no comments.
        {"<title><!--</title>seen", "<title><!--</title>seen"},
        {"<textarea><style></textarea>seen", "<textarea><style></textarea>seen"},
        // A quote inside an unquoted value or a name opens nothing.
        {"<p a'b>x<!--c-->y", "<p a'b>xy"},
        {"<p title=a\"b>x<!--c-->y", "<p title=a\"b>xy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_html_blocks(c.in), c.out) << c.in;
}

TEST(HtmlText, ConvertsToText) {
    const Case cases[] = {
        {"<p>Tom &amp; Jerry</p><br>&lt;b&gt;", "Tom & Jerry\n\n<b>"},
        {"x &amp;lt; y", "x &lt; y"}, // decoded text is not read again
        {"a <b", "a "},
        // Tags are read as the tokenizer reads them: a "<" that starts no
        // tag is text, and a ">" inside a quoted value ends no tag.
        {"if a < b and c > d then", "if a < b and c > d then"},
        {"<body background=\"https://t/back.gif>\" topmargin=1 bgcolor=\"#CECFFF\">Hi", "Hi"},
        {"<p title='a>b'>x</p><a href=\"?q=>\">y</a>", "x\ny"},
        {"<!DOCTYPE html><?xml x?>a</>b< c", "ab< c"},
        {"<div>\n  two  spaces\n</div>", "\n  two  spaces\n"},
        {"<style>p{}</style><p>Hi</p>", "Hi\n"},
        // Blocks end a line once, however deeply they nest; inline tags do not.
        {"<div><div><p>one</p></div></div><h2>two</h2>x<span>y</span>", "one\ntwo\nxy"},
        {"<ul><li>a<li>b</ul>", "a\nb\n"},
        // Markup laid out over many lines does not read as screens of empty
        // lines: a line of white space is emptied, one empty line in a row
        // stays. A <pre> keeps its lines as they are.
        {"<table>\n  <tr>\n    <td>\n\n      Hi\n    </td>\n  </tr>\n</table>\n\n\n<p>&nbsp;</p>"
         "<p>There</p>",
         "\n      Hi\n\nThere\n"},
        {"a<br><br><br><br>b", "a\n\nb"},
        {"<pre>1\n\n\n  \n2</pre>x", "1\n\n\n  \n2\nx"},
        {"a<br>b<BR/>c<br />", "a\nb\nc\n"},
        // Cells of a row are set apart, rows end lines.
        {"<table><tr><td>Kettle</td><td>&euro;19</td></tr><tr><th>Toaster</th><td> 25</td></tr>"
         "</table>",
         "Kettle\t€19\nToaster\t 25\n"},
        // Form controls are boxes of their own: their texts do not run together.
        {"<form><label>Your e-mail</label><input type=email><select><option>Weekly option"
         "</option></select><button>Subscribe now</button></form>",
         "Your e-mail\nWeekly option\nSubscribe now\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html_to_text(c.in), c.out) << c.in;
}

TEST(HtmlText, DecodesEveryCharacterReference) {
    const Case cases[] = {
        {"&reg; &copy; &trade; &hellip; &mdash; &euro;", "® © ™ … — €"},
        {"it&#39;s &#x27;x&#X27; &QUOT; &AMP;", "it's 'x' \" &"},
        {"&#149; &#150; &#128; &#x9F; &#129;", "• – € Ÿ \u0081"}, // as windows-1252
        {"&#0; &#xD800; &#1114112; &#99999999999999999999;", "\uFFFD \uFFFD \uFFFD \uFFFD"},
        {"a&nbsp;b&#160;c&#xa0;d&nbsp", "a b c d "},
        {"&copy2026 &notit; &ampx &amp", "©2026 ¬it; &x &"}, // legacy names need no ";"
        {"&NotNestedGreaterGreater; &acE;", "\u2AA2\u0338 \u223E\u0333"}, // two code points
        {"&unknown; & &; &# &#x; &#65", "&unknown; & &; &# &#x; A"},
        {"&lt&gt&#65&#x42;", "<>AB"},
        {"中文&amp;字", "中文&字"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_html_references(c.in), c.out) << c.in;
    // Each of the standard's names decodes to something other than itself.
    EXPECT_EQ(decode_html_references("&CounterClockwiseContourIntegral;"), "\u2233");
}

TEST(HtmlText, RecognisesCssResidue) {
    struct Flag {
        std::string_view in;
        bool css;
    };
    const Flag cases[] = {
        {"BODY{COLOR:red}", true},
        {"p { color: red }", false},
        {"plain mail text", false},
        {":ROOT{--x:1}", true},
        {"A:HOVER", true},
        {"<Script>", true},
        {"Ünïcode{Font-size:1}", true},
        {"text-decoration:none", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_css_residue(c.in), c.css) << c.in;
}

TEST(HtmlText, StripsCssResidue) {
    const Case cases[] = {
        // Letters and blanks are selector characters: "Hello .a" goes with the rule.
        {"Hello .a{color:red} world", " world"},
        {"@media (max-width:600px){.a{color:red}}Hi", "Hi"},
        {"@media screen and (min-width: 1px) { p { margin: 0 } }Hi", "Hi"},
        {"mail me @ home {soon}", "mail me @ home {soon}"},
        {"标签：.中{color:red}后文", "标签：后文"},
        {"x{never closed: y", "x{never closed: y"},
        {"{a:b}", "{a:b}"}, // an empty run is no selector
        {"(x){a:b}", "(x){a:b}"},
        {"@supports (display:grid){div{display:grid}}ok", "ok"},
        {"@-webkit-keyframes f{from{a:b}}ok", "ok"},
        {"@font-face{font-family:x}ok", "@ok"}, // no at-rule; "font-face" is the selector
        {"@media", "@media"},
        {"@media x;{a:b}", "@media x;{a:b}"},
        {"<p>Tom &amp; .x{color:red}Jerry</p>", "Tom &Jerry\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_css_residue(c.in), c.out) << c.in;
}

TEST(HtmlText, CssResidueOnHostileInputStaysLinear) {
    std::string braces;
    for (int i = 0; i < 200000; ++i)
        braces += "{:@media ";
    EXPECT_EQ(strip_css_residue(braces), braces);
}

TEST(HtmlText, BlockStripperOnHostileInputStaysLinear) {
    for (std::string_view piece : {"<head>a", "<head><template></x", "<!-- --!", "<title></titl",
                                   "<p a='<!--'", "<head><meta content='"}) {
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += piece;
        std::string out = strip_html_blocks(text);
        EXPECT_LE(out.size(), text.size()) << piece;
    }
}

} // namespace
} // namespace orvan::mail
