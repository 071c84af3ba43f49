#include "mail/nesting_bound.hpp"
#include "mail/sanitizer.hpp"

#include "sanitizer_invariants.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace orvan::mail;

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::size_t occurrences(std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    for (std::size_t p = text.find(piece); p != std::string_view::npos;
         p = text.find(piece, p + piece.size()))
        ++n;
    return n;
}

TEST(BoundHtmlNesting, CollapsesOnlyWhatGoesDeeperThanTheLimit) {
    struct Case {
        const char* input;
        const char* expected; // nullptr: nothing had to go
    };
    const Case cases[] = {
        {"<div><div>x</div></div>", nullptr},
        {"<div><div><div>x</div></div></div>", "<div><div>x</div></div>"},
        // Text and shallower markup between a dropped pair stay in place.
        {"<div><div>a<b>b<i>c</i>d</b>e</div></div>", "<div><div>abcde</div></div>"},
        // Void elements and elements the parser closes by itself are free.
        {"<div><br><p><p><li><td><img src=x><div>x", nullptr},
        // Tags inside comments are not tags; "--!>" ends a comment too.
        {"<div><!-- <div><div> --><div>x", nullptr},
        {"<div><!-- a --!><div><div>x", "<div><!-- a --!><div>x"},
        {"<div><!--><div><div>x", "<div><!--><div>x"},
        // A ">" inside a quoted value does not end the tag.
        {"<div><div><div title=\"a>b\">x</div></div></div>", "<div><div>x</div></div>"},
        // End tags of elements that are not open change nothing.
        {"<div></span></span><div><div>x", "<div></span></span><div>x"},
        // "/>" does not close a div, so it counts.
        {"<div/><div/><div/>x", "<div/><div/>x"},
        // Names match whatever their case; the innermost open one closes first.
        {"<DIV><Div><div>x</DIV></div></div>", "<DIV><Div>x</div></div>"},
        // A lone "<" before a dropped tag cannot join the text after it into
        // a new tag.
        {"<div><div><<div>div>x", "<div><div><<!---->div>x"},
        // A tag cut off by the end of the text is dropped by the parser.
        {"<div><div><div", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::optional<std::string> got = bound_html_nesting(c.input, 2);
        if (c.expected)
            EXPECT_EQ(got, std::optional<std::string>(c.expected));
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

TEST(BoundHtmlNesting, KeepsTheFirstAttributesOfATag) {
    struct Case {
        const char* input;
        const char* expected; // nullptr: nothing had to go
    };
    const Case cases[] = {
        {"<p a b>x", nullptr},
        {"<p a b c>x", "<p a b >x"},
        {"<p a=1 b = '2' c=\"3\" d>x", "<p a=1 b = '2' >x"},
        // A ">" or "/" inside a quoted value ends nothing.
        {"<p a=\">/\" b c=\">\">x", "<p a=\">/\" b >x"},
        // The blank keeps "/>" apart from an unquoted value.
        {"<br a b=c d/>x", "<br a b=c />x"},
        {"</p a b c>x", "</p a b >x"},
        // A name may begin with "=", and a "/" between attributes is skipped.
        {"<p =a / b c>x", "<p =a / b >x"},
        // The parser drops a tag the text ends in, after reading all of it.
        {"x<p a b c d", "x<p a b"},
        {"x<p a b c='d>", "x<p a b"},
        {"x<p a b='c>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::optional<std::string> got = bound_html_nesting(c.input, kMaxHtmlNesting, 2);
        if (c.expected)
            EXPECT_EQ(got, std::optional<std::string>(c.expected));
        else
            EXPECT_EQ(got, std::nullopt);
    }

    // The parser checks each attribute against all before it: without the
    // bound this one tag took minutes.
    std::string many = "<p";
    for (int i = 0; i < 100000; ++i)
        many += " a" + std::to_string(i);
    EXPECT_EQ(sanitize_html(many + ">x"), "<p>x</p>");
    EXPECT_EQ(sanitize_html("x" + many), "x");
}

TEST(SanitizeHtml, DeepNestingIsCollapsedWithoutLosingText) {
    // Ordinary nesting is untouched.
    std::string ordinary = repeat("<div>", 300) + "x" + repeat("</div>", 300);
    EXPECT_EQ(sanitize_html(ordinary), ordinary);

    // A crafted body: the parser's work grows with the depth for every tag,
    // so without a bound these take minutes.
    const std::size_t levels = 100000;
    struct Case {
        const char* name;
        std::string html;
        std::string_view tag;
    };
    const Case cases[] = {
        {"nested divs", repeat("<div>t", levels), "<div>"},
        {"self-closed spans", repeat("<span/>t", levels), "<span>"},
        {"distinct formatting", repeat("<b class=c>t", levels), "<b>"},
        {"lone < before each tag", repeat("<<b>div>t", levels), "<div>"},
        {"comments between", repeat("<div><!-- c -->t", levels), "<div>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = sanitize_html(c.html);
        EXPECT_LE(occurrences(out, c.tag), kMaxHtmlNesting);
        EXPECT_GE(occurrences(out, "t"), levels);
        EXPECT_EQ(orvan::mail::testing::sanitizer_violations(out), std::vector<std::string>{});
        EXPECT_EQ(clean_html_fragment(out), out);
    }
}

TEST(SanitizeHtml, FormattingReopenedInEveryParagraphIsShownAsText) {
    // Formatting elements left open inside a paragraph are re-created by the
    // parser in every paragraph that follows: 16 KB of this would become half
    // a million elements and megabytes of output, and a little more makes
    // gigabytes. Past the parser's memory limit the text is shown alone.
    std::string html = "<p>";
    for (int i = 0; i < 500; ++i)
        html += "<b class=c" + std::to_string(i) + ">";
    html += repeat("<p>x", 1000);
    std::string out = sanitize_html(html);
    EXPECT_LT(out.size(), 10000u);
    // Each paragraph's text on a line of its own.
    EXPECT_EQ(out, "x" + repeat("\nx", 999));
}

} // namespace
