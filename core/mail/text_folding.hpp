#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

// The HTML parser reads character data one code point at a time, and text
// is most of a newsletter's bytes. Long stretches of plain text are
// replaced here by one private-use character each before the parser reads
// the markup, and put back in the text nodes of its tree afterwards.
//
// A stretch is folded only where the parser is sure to treat it as a whole
// the way it treats the one character. After a ">" (or at the start) the
// tokenizer is in a text, comment, CDATA or quoted attribute value state,
// and stays in it over characters that none of those states reacts to, over
// dashes followed by such a character (a comment or an escaped script only
// looks for "-->" and "--!>"), and over character references ended by
// ";". A stretch starts there with a character other than white space or a
// dash (the one character is neither), does not end with "-" or "!", and
// holds none of "<", ">", "&", quotes or "]" and nothing the parser
// rewrites (NUL, CR, controls, noncharacters, a byte order mark). A folded
// stretch that ends up in an attribute value shows the guess was wrong; the
// caller then parses the unfolded text.
class FoldedText {
public:
    // Nothing is folded when the text already holds characters of the
    // private-use plane the placeholders come from.
    static FoldedText fold(std::string_view html);

    bool empty() const { return runs_.empty(); }
    std::string_view text() const { return folded_; }
    // Bytes that folding took out of the text the parser reads.
    std::size_t saved_bytes() const { return saved_; }

    // Whether `text` holds a placeholder.
    bool holds_placeholder(std::string_view text) const;
    // `text` with every placeholder replaced by its stretch; a view of
    // `text` itself or of `scratch`.
    std::string_view expand(std::string_view text, std::string& scratch) const;

private:
    std::string folded_;
    std::vector<std::string_view> runs_; // views into the unfolded text
    std::size_t saved_ = 0;
};

} // namespace orvan::mail
