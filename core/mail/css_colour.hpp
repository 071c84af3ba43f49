#pragma once

// Colour values the sanitiser may pass on as they are: forms that name a
// colour and nothing else, so that no value kept through them can load or
// run anything.

#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail {

// "#" and 3, 4, 6 or 8 hexadecimal digits; rgb(), rgba(), hsl() or hsla()
// with numbers, percentages, commas, slashes and blanks inside; a CSS colour
// name or "transparent". ASCII case is ignored; blanks around are allowed.
bool is_css_colour(std::string_view value);

// The colour of a legacy colour attribute (bgcolor) in CSS form: a CSS
// colour as above, or three or six hexadecimal digits without their "#",
// which browsers read as if it were there. Nothing for anything else.
std::optional<std::string> legacy_colour_attribute(std::string_view value);

// The colour of a "background" shorthand value (the last colour among its
// words, the one the browser paints), or nothing when it names none.
std::optional<std::string> background_shorthand_colour(std::string_view value);

} // namespace orvan::mail
