#pragma once

#include <string>
#include <string_view>

namespace orvan::mail {

// Removes comments and whole style, script and head elements; every other
// tag and all other text stay as they are. Comments and the head end where
// the HTML parser ends them (a head without its end tag ends at the first
// content that cannot stand in a head). An unclosed comment, style or
// script element drops the rest of the text.
std::string strip_html_blocks(std::string_view html);

// Plain text of an HTML text: blocks and tags removed (tags read as the
// HTML tokenizer reads them), every character reference decoded
// (decode_html_references), and a line ended where a block element (p, div,
// li, tr, headings ...) starts or ends or a br stands; table cells of a row
// are set apart by a tab. The white space of the source stays as it is
// within a line, but outside <pre> a line of nothing but white space is
// emptied and no two empty lines follow each other.
std::string html_to_text(std::string_view html);

// Whether a body text carries style-sheet text that leaked out of an HTML mail.
bool looks_like_css_residue(std::string_view text);

// Removes CSS rule blocks and @media/@supports/... blocks, then html_to_text.
std::string strip_css_residue(std::string_view text);

} // namespace orvan::mail
