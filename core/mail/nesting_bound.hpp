#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail {

// The HTML parser's work grows with the depth of open elements for every tag
// it reads, so a crafted body of tens of thousands of nested elements keeps
// it busy for minutes. Real mail stays far below this depth.
inline constexpr std::size_t kMaxHtmlNesting = 512;

// The parser compares each attribute of a tag with all those before it, so
// one tag of a hundred thousand attributes keeps it busy for minutes. Real
// tags carry a handful.
inline constexpr std::size_t kMaxHtmlAttributes = 128;

// Collapses nesting deeper than max_depth: the start tag of an element that
// would open below that depth is removed together with its end tag, and
// everything between them (text and shallower markup) stays where it was.
// Void elements and those whose end tag is optional (p, li, td, …) are not
// counted, since the parser closes them by itself; every other start tag is,
// even where the parser would not open an element for it, so the depth is
// never underestimated. A tag that stays keeps its first max_attributes
// attributes; the rest are removed. Answers nothing when nothing had to go.
std::optional<std::string> bound_html_nesting(std::string_view html,
                                              std::size_t max_depth = kMaxHtmlNesting,
                                              std::size_t max_attributes = kMaxHtmlAttributes);

} // namespace orvan::mail
