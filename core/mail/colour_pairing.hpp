#pragma once

// Text colours and backgrounds go together: light text is written for the
// dark background under it. A background that cannot be kept (an image, a
// gradient, an unreadable colour) takes the text colours of the element and
// of everything inside it along, so that the text falls back to the page's
// own colours instead of, say, white on white; an element that keeps a
// background colour of its own keeps its text colours again.

#include <gumbo.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail::detail {

struct Background {
    std::optional<std::string> style; // the filtered style, bgcolor merged in
    bool colour_off = false;          // text colours dropped here and inside
};

// The background of element `name` and whether its text colours go, given
// whether they were dropped around it.
Background background_of(std::string_view name, const GumboElement& element,
                         bool inherited_colour_off);

// What the body element said about the colours of the whole message. The
// fragment parser drops the body element with its attributes, so they are
// read from its tag beforehand.
struct DocumentColours {
    std::optional<std::string> body_style; // for a block around everything
    bool colour_off = false;               // the body's background was lost
};

// The colours of the first body start tag, where the parser finds it.
DocumentColours body_colours(std::string_view html);

} // namespace orvan::mail::detail
