#pragma once

#include <string>
#include <string_view>

namespace orvan::mail {

// Decodes the character references of HTML text as a browser does in text
// content: every HTML5 named reference (the longest name that matches, with
// or without its ";" where the standard allows it) and decimal and hex
// numeric ones, with 128 to 159 read as windows-1252 and 0, surrogates and
// values past U+10FFFF as U+FFFD. One pass from left to right: the text a
// reference turns into is never read again. A no-break space, named or by
// number, becomes a plain space: the text is for reading and searching.
std::string decode_html_references(std::string_view text);

} // namespace orvan::mail
