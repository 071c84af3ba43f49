// Folding long text before the HTML parser reads it must never change what
// the sanitiser answers: every case here is sanitised both ways and the two
// answers compared byte for byte.
#include "mail/sanitizer.hpp"
#include "mail/text_folding.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace orvan::mail {
namespace {

// Runs to 73 bytes in UTF-8 and holds none of the characters that end a stretch, so it folds whole
// right after a ">" in any input that fold accepts. Adding a quote, "&", "<" or "]" here would
// split it and change what the cases below exercise.
const std::string kLong = "A sentence long enough to be folded, with Words, 数字 123 and 中文。";

// The round trip catches a stretch that was cut or put back wrongly even if the sanitiser's answer
// would hide it. The second check catches a stretch that the parser treats differently from its
// one placeholder. Both use EXPECT, so a failure is recorded and the caller carries on.
void expect_same_both_ways(const std::string& html) {
    // Putting the stretches back gives the text that was folded.
    FoldedText folded = FoldedText::fold(html);
    // The folded text keeps views into html, and expand may return a view of scratch, so both
    // strings have to outlive the comparison.
    std::string scratch;
    // When nothing was folded, text() is empty rather than a copy of html, and the round trip
    // would compare an empty string with the input.
    if (!folded.empty()) {
        EXPECT_EQ(folded.expand(folded.text(), scratch), html);
    }
    EXPECT_EQ(sanitize_html(html), sanitize_html_unfolded(html)) << html;
}

TEST(TextFolding, FoldsPlainTextAndPutsItBack) {
    std::string html = "<p style=\"x\">" + kLong + "</p><p>\n  " + kLong + " </p>";
    FoldedText folded = FoldedText::fold(html);
    // The size check below would also pass for the empty text of an input that was not folded, so
    // the test has to stop here in that case.
    ASSERT_FALSE(folded.empty());
    // Here html has 174 bytes, 28 of them outside the two copies of kLong, so the limit is 44. Two
    // placeholders of four bytes replace the copies, and the second stretch also takes in the
    // space before "</p>": 28 + 8 - 1 = 35. With only one copy folded the size would be over 100.
    EXPECT_LT(folded.text().size(), html.size() - 2 * kLong.size() + 16);
    std::string scratch;
    EXPECT_EQ(folded.expand(folded.text(), scratch), html);
    EXPECT_FALSE(folded.holds_placeholder(html));
    EXPECT_TRUE(folded.holds_placeholder(folded.text()));
}

TEST(TextFolding, LeavesTextThatCouldMeetItsPlaceholders) {
    // One such spot makes fold turn down the whole input, even when it comes after kLong or sits
    // in an attribute. In the decimal reference the leading zeros keep the value at 0 and the last
    // digit brings it to 983040, which is 0xF0000, the first placeholder. The capitals in the
    // template tag check that its name is matched in either case.
    for (std::string html : {
             "<p>" + kLong + "\xf3\xb0\x80\x80</p>",     // the placeholders' own plane
             "<p>" + kLong + "\xf4\x8f\xbf\xbd</p>",     // the plane after it
             "<p>" + kLong + "&#xF0000;</p>",            // a reference to one
             "<p>" + kLong + "&#0000983040;</p>",        // the same in decimal
             "<p title=\"&#x10fffd\">" + kLong + "</p>", // in an attribute
             // In a template a column group keeps only the white space of text.
             "<TEMPLATE><col>" + kLong + "</template>",
         }) {
        EXPECT_TRUE(FoldedText::fold(html).empty()) << html;
        expect_same_both_ways(html);
    }
    // A reference below the plane does not stop folding.
    EXPECT_FALSE(FoldedText::fold("<p>&#xEFFFF;</p><p>" + kLong + "</p>").empty());
}

// Places where the tokenizer or the tree builder treats text differently
// from one ordinary character, and markup that fools a guess at the
// tokenizer's state.
TEST(TextFolding, TreesAreTheSameWhereTextIsSpecial) {
    const std::string t = kLong;
    // In the "\r\n" case the first t is folded, then the CR ends the certainty and the other two
    // stay as they are. In the case with a="1"b=" the ">" stands inside a quoted value, yet fold
    // starts again after it and folds t into the attribute. Where "---" and ">" follow t, the
    // dashes are trimmed from the stretch, so the parser still sees the comment end. The NUL is
    // added as a char because a literal converted to a string would end at it.
    const std::vector<std::string> cases = {
        "<table><colgroup> " + t + "<col></table>",
        "<table><colgroup>" + t + "</colgroup></table>",
        "<table>" + t + "<tr><td>" + t + "</td></tr>   \n  </table>",
        "<table><tr>   \t\n   <td>x</td>" + t + "</tr></table>",
        "<pre>\n" + t + "</pre><pre>" + t + "</pre><textarea>\n" + t + "</textarea>",
        "<listing>\n\n" + t + "</listing>",
        "<select><option>" + t + "</select>" + t,
        "<b><p>" + t + "</b>" + t + "</p>" + t,
        "<a href=\"https://x.example\"><div>" + t + "</a>" + t + "</div>",
        "<style>" + t + "<p title='</style><b title=\"" + t + "\">" + t + "'>" + t + "</b>",
        "<textarea><a href=\"</textarea><b title='" + t + "'>" + t + "\">" + t,
        "<title>" + t + "<a title='" + t + "'></title>" + t,
        "<xmp><i title=\"></xmp><u title='" + t + "\">" + t + "'>" + t,
        "<script><!--<script>" + t + "</script>" + t + "--></script>" + t,
        "<!--" + t + "> " + t + "--!>" + t + "<!-->" + t + "-->",
        "<!DOCTYPE html PUBLIC \">" + t + "\">" + t,
        "<svg><![CDATA[" + t + "]]>" + t + "<desc>" + t + "</desc></svg>" + t,
        "<math><mi>" + t + "</mi><annotation-xml encoding=\"text/html\">" + t +
            "</annotation-xml></math>",
        "<img alt=\">" + t + "\" src=x>" + t,
        "<a title=" + t + ">" + t + "</a>",
        "<p a=\"1\"b=\">" + t + "\">" + t + "</p>",
        "<frameset>" + t + "</frameset><noframes>" + t + "</noframes>",
        "<plaintext>" + t + "<b>" + t,
        "<template>" + t + "<td>" + t + "</td></template>",
        "<p>" + t + "\r\n" + t + "\r" + t + "</p>",
        std::string("<p>") + t + '\0' + t + "</p>",
        "<p>" + t + "\xc2\x85" + t + "\xef\xb7\x90" + t + "\xef\xbb\xbf" + t + "</p>",
        "\xef\xbb\xbf" + t + "<p>" + t + "\x01\x0b\x7f" + t + "</p>",
        "<p>" + t + "\xff\xfe" + t + "\xe4\xb8" + t + "\xc0\xaf" + t + "</p>",
        "<p>" + t + "&amp;" + t + "&notit;" + t + "&#169" + t + "</p>",
        "<p>" + t + "&nbsp;" + t + "&#160;-" + t + "--" + t + "-</p>",
        "<!-- x>" + t + "--" + t + "-->" + t + "<!-- y>" + t + "--!>" + t,
        "<!-- x>" + t + "---" + ">" + t + "<!-- y> - " + t + " -- " + t + "-->",
        "<!-- x>" + t + "--!>" + t + "<!-- y>" + t + "-!>" + t + "--!x" + t + "--!>" + t,
        t + "-!<b>x</b>" + t + "-!!-<" + t + "!!!!!!!!!!!!!!!!!!!!!<i>" + t,
        "<script><!-- x>" + t + "--" + t + "--><b>" + t + "</script>" + t,
        "<p title=\"x>" + t + "&quot;" + t + "\">" + t + "&amp" + t + "&x" + t + "</p>",
        "<ul><li>" + t + "<li>" + t + "<dl><dt>" + t + "<dd>" + t + "</dl></ul>",
        "<h1>" + t + "<h2>" + t + "</h1>" + t,
        "<ruby>" + t + "<rt>" + t + "</rt><rp>" + t + "</ruby>",
        "<p>" + t + "<frameset><p>" + t,
        "<nobr>" + t + "<nobr>" + t + "</nobr>",
        "<font color=red><p>" + t + "<p>" + t + "<p>" + t + "</font>",
        "</br>" + t + "</p>" + t + "<br/>" + t + "<image src=\"https://i.example/a\">" + t,
    };
    for (const auto& html : cases)
        expect_same_both_ways(html);
}

// Random markup built from pieces that switch the tokenizer's and the tree
// builder's states, between stretches of text.
TEST(TextFolding, RandomMarkupIsTheSameBothWays) {
    // The pieces, "|" between them.
    const std::string_view kPieces =
        "<p>|</p>|<b>|</b>|<i class=a>|<a href=\"https://a.example/x\">|</a>|<table>|</table>|"
        "<tr>|<td>|</td>|<colgroup>|<col>|<caption>|<pre>|<textarea>|</textarea>|<title>|"
        "</title>|<style>|</style>|<script>|</script>|<xmp>|</xmp>|<select>|<option>|</select>|"
        "<svg>|</svg>|<math>|<![CDATA[|]]>|<!--|-->|--!>|<!|<?x|</|<|>|\"|'|=|&|&amp;|&#x41;|&lt|"
        "-|]| |\n|\t|\r\n|<img src=\"https://i.example/p.gif\" alt='|<div title=\"|"
        "<span style=\"color:red\">|<font face=x>|<h1>|<li>|<ul>|<br>|<hr/>|<template>|"
        "</template>|<plaintext>|<noscript>|<iframe>|</iframe>|<noembed>|</noembed>|"
        "\xef\xbb\xbf|\xc2\x80|\xff|<frameset>|<frame>|<body>|</body>|<html>|</html>|<head>|"
        "<form>|</form>|<button>|<input type=hidden>|<object>|<marquee>|<nobr>|<tbody>|<thead>|"
        "<th>|</tr>|<optgroup>|<foreignObject>|<desc>|<mi>|<mglyph>|"
        "<annotation-xml encoding='text/html'>|<rb>|<rt>|<image>|<listing>|<dd>|<p title=|"
        "<a title=x|/>|&nbsp;|&#160;|&#xa0;|&amp|&notit;|&x|&;|&#;|&#x;|--|- |-->|--!|<!-- -|"
        "<!-- a -- b|<!-- a - b|<script><!--|";
    std::vector<std::string> pieces;
    // The list ends with a bar, so the last round runs with `at` equal to the size and adds an
    // empty piece, which is harmless in the markup.
    for (std::size_t at = 0; at <= kPieces.size();) {
        // Without the min, a search that finds no bar would give npos, and bar + 1 would wrap to 0
        // and start the list again.
        std::size_t bar = std::min(kPieces.find('|', at), kPieces.size());
        pieces.emplace_back(kPieces.substr(at, bar - at));
        at = bar + 1;
    }
    // NUL cannot stand in the list above, since a view made from a literal ends at the first NUL.
    pieces.push_back(std::string(1, '\0'));
    // "short" is under the 16 byte minimum and folds only when joined to neighbouring text.
    // Leading white space stays outside a stretch while trailing white space goes into it. The
    // Chinese text has just 16 characters but 48 bytes, and the minimum counts bytes.
    const std::vector<std::string> texts = {kLong,
                                            "short",
                                            "  " + kLong,
                                            kLong + "   ",
                                            "\n" + kLong,
                                            "UPPER CASE TEXT RUN GOES ON AND ON",
                                            "這是一段繁體中文內容，用來檢驗。"};
    // The fixed seed and plain remainders, with no library distribution, give the same inputs on
    // every platform.
    std::mt19937 random(20261214);
    for (int round = 0; round < 3000; ++round) {
        std::string html;
        int parts = 1 + int(random() % 24);
        for (int i = 0; i < parts; ++i) {
            if (random() % 2)
                html += pieces[random() % pieces.size()];
            else
                html += texts[random() % texts.size()];
        }
        expect_same_both_ways(html);
        // Stops at the first input that differs, so that one failure is not buried under thousands
        // of others.
        if (HasFailure())
            return;
    }
}

TEST(TextFolding, CorpusAndNewsletterAreTheSameBothWays) {
    auto dir = std::filesystem::path(ORVAN_SOURCE_DIR) / "core/mail/tests/data/sanitizer_corpus";
    // A missing directory throws here and fails the test instead of passing with no cases.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Binary mode keeps CR LF as stored, which matters because a CR ends a stretch.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        expect_same_both_ways(content.str());
    }
    std::string html = "<html><head><style>p{margin:0}</style></head><body>";
    // Each section folds its two copies of kLong. From 100 on, the link text, such as
    // "news.example/100", reaches 16 bytes and folds too, giving 500 stretches in all. Indices
    // past 63 no longer fit in the last byte of a placeholder, so this also exercises its higher
    // bits.
    for (int i = 0; i < 200; ++i)
        html += "<h2 style=\"color:#333\">Section " + std::to_string(i) + "</h2><p>" + kLong +
                " <a href=\"https://news.example/" + std::to_string(i) +
                "?a=1&amp;b=2\">news.example/" + std::to_string(i) + "</a></p><table><tr><td>" +
                "<img src=\"https://cdn.example/" + std::to_string(i) +
                ".png\" alt=\"picture\"></td><td><b>Offer</b> <i>" + kLong +
                "</i></td></tr></table>";
    html += "</body></html>";
    expect_same_both_ways(html);
}

} // namespace
} // namespace orvan::mail
