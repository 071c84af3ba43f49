/*
 * Recognises colour values by their form and pulls a colour out of older or wider notations.
 * is_css_colour is the one test behind everything here: legacy_colour_attribute tries it before it
 * considers bare hexadecimal digits, and background_shorthand_colour applies it to each word it
 * cuts from the value. Case is folded and blanks are trimmed for the test alone, so the two
 * extracting functions hand back the letters as they were written. The functions share no state
 * beyond the constant name table, which has to stay sorted because it is searched by halving.
 */
#include "mail/css_colour.hpp"

#include "common/text.hpp"
#include "mail/text_util.hpp"

#include <algorithm>
#include <array>

namespace orvan::mail {

namespace {

// CSS Color 4's named colours and "transparent", sorted.
constexpr std::array<std::string_view, 149> kNamedColours = {"aliceblue",
                                                             "antiquewhite",
                                                             "aqua",
                                                             "aquamarine",
                                                             "azure",
                                                             "beige",
                                                             "bisque",
                                                             "black",
                                                             "blanchedalmond",
                                                             "blue",
                                                             "blueviolet",
                                                             "brown",
                                                             "burlywood",
                                                             "cadetblue",
                                                             "chartreuse",
                                                             "chocolate",
                                                             "coral",
                                                             "cornflowerblue",
                                                             "cornsilk",
                                                             "crimson",
                                                             "cyan",
                                                             "darkblue",
                                                             "darkcyan",
                                                             "darkgoldenrod",
                                                             "darkgray",
                                                             "darkgreen",
                                                             "darkgrey",
                                                             "darkkhaki",
                                                             "darkmagenta",
                                                             "darkolivegreen",
                                                             "darkorange",
                                                             "darkorchid",
                                                             "darkred",
                                                             "darksalmon",
                                                             "darkseagreen",
                                                             "darkslateblue",
                                                             "darkslategray",
                                                             "darkslategrey",
                                                             "darkturquoise",
                                                             "darkviolet",
                                                             "deeppink",
                                                             "deepskyblue",
                                                             "dimgray",
                                                             "dimgrey",
                                                             "dodgerblue",
                                                             "firebrick",
                                                             "floralwhite",
                                                             "forestgreen",
                                                             "fuchsia",
                                                             "gainsboro",
                                                             "ghostwhite",
                                                             "gold",
                                                             "goldenrod",
                                                             "gray",
                                                             "green",
                                                             "greenyellow",
                                                             "grey",
                                                             "honeydew",
                                                             "hotpink",
                                                             "indianred",
                                                             "indigo",
                                                             "ivory",
                                                             "khaki",
                                                             "lavender",
                                                             "lavenderblush",
                                                             "lawngreen",
                                                             "lemonchiffon",
                                                             "lightblue",
                                                             "lightcoral",
                                                             "lightcyan",
                                                             "lightgoldenrodyellow",
                                                             "lightgray",
                                                             "lightgreen",
                                                             "lightgrey",
                                                             "lightpink",
                                                             "lightsalmon",
                                                             "lightseagreen",
                                                             "lightskyblue",
                                                             "lightslategray",
                                                             "lightslategrey",
                                                             "lightsteelblue",
                                                             "lightyellow",
                                                             "lime",
                                                             "limegreen",
                                                             "linen",
                                                             "magenta",
                                                             "maroon",
                                                             "mediumaquamarine",
                                                             "mediumblue",
                                                             "mediumorchid",
                                                             "mediumpurple",
                                                             "mediumseagreen",
                                                             "mediumslateblue",
                                                             "mediumspringgreen",
                                                             "mediumturquoise",
                                                             "mediumvioletred",
                                                             "midnightblue",
                                                             "mintcream",
                                                             "mistyrose",
                                                             "moccasin",
                                                             "navajowhite",
                                                             "navy",
                                                             "oldlace",
                                                             "olive",
                                                             "olivedrab",
                                                             "orange",
                                                             "orangered",
                                                             "orchid",
                                                             "palegoldenrod",
                                                             "palegreen",
                                                             "paleturquoise",
                                                             "palevioletred",
                                                             "papayawhip",
                                                             "peachpuff",
                                                             "peru",
                                                             "pink",
                                                             "plum",
                                                             "powderblue",
                                                             "purple",
                                                             "rebeccapurple",
                                                             "red",
                                                             "rosybrown",
                                                             "royalblue",
                                                             "saddlebrown",
                                                             "salmon",
                                                             "sandybrown",
                                                             "seagreen",
                                                             "seashell",
                                                             "sienna",
                                                             "silver",
                                                             "skyblue",
                                                             "slateblue",
                                                             "slategray",
                                                             "slategrey",
                                                             "snow",
                                                             "springgreen",
                                                             "steelblue",
                                                             "tan",
                                                             "teal",
                                                             "thistle",
                                                             "tomato",
                                                             "transparent",
                                                             "turquoise",
                                                             "violet",
                                                             "wheat",
                                                             "white",
                                                             "whitesmoke",
                                                             "yellow",
                                                             "yellowgreen"};

// True for an empty string as well, so callers check the length first.
bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_ascii_hex_digit);
}

// Counts the digits without the "#". The lengths 4 and 8 are the forms of 3 and 6 with an alpha
// part added.
bool is_hex_colour_length(std::size_t digits) {
    return digits == 3 || digits == 4 || digits == 6 || digits == 8;
}

// Expects text that is already lower-cased and trimmed: the names are compared exactly, and the
// closing parenthesis must be the very last character.
bool is_colour_function(std::string_view lower) {
    // The parenthesis is part of each name, so "rgba(0,0,0,0.5)" does not match "rgb(" and goes on
    // to the second entry. At most one entry can fit a given value.
    for (std::string_view name : {"rgb(", "rgba(", "hsl(", "hsla("}) {
        if (!lower.starts_with(name) || lower.size() <= name.size() || lower.back() != ')')
            continue;
        // Takes what lies between the parentheses: for "rgb(1,2,3)" that is 10 - 4 - 1 = 5
        // characters, "1,2,3". The size test above keeps this subtraction from wrapping around.
        std::string_view inside = lower.substr(name.size(), lower.size() - name.size() - 1);
        // Only the characters are tested, not the grammar of the arguments. Letters and further
        // parentheses are refused, which is what rules out a nested url() or var(); it also
        // refuses units and keywords, as in "hsl(120deg, 50%, 50%)". The space is the one blank
        // allowed here, so a tab or line break inside fails too.
        return !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == ',' || c == '%' ||
                   c == '/' || c == '+' || c == '-';
        });
    }
    return false;
}

// The characters CSS counts as white space, used to split the words of a shorthand.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

} // namespace

// Tries the three forms in turn on a folded copy; the caller's text is left alone. An empty or
// all-blank value matches none of them and gives false.
bool is_css_colour(std::string_view value) {
    std::string lower = ascii_lower(trim(value));
    // A leading "#" settles the matter here, as no function or name starts with one. "#1a2b3c" has
    // 7 - 1 = 6 digits and passes; "#12" has 2 and fails, and so does a lone "#" with 0.
    if (lower.starts_with('#'))
        return is_hex_colour_length(lower.size() - 1) && all_hex(std::string_view(lower).substr(1));
    if (is_colour_function(lower))
        return true;
    // Works only while the table is in ascending byte order; a name inserted out of place could
    // make itself or others impossible to find. "transparent" is in the table and passes, so
    // callers that need a colour that really covers something must exclude it themselves.
    return std::binary_search(kNamedColours.begin(), kNamedColours.end(), lower);
}

// The result is a trimmed copy that does not depend on the caller's buffer. " RED " gives "RED",
// since case is folded only inside the test.
std::optional<std::string> legacy_colour_attribute(std::string_view value) {
    std::string_view v = trim(value);
    // Complete CSS colours go first and are returned unchanged, so "#fff" never gets a second "#".
    if (is_css_colour(v))
        return std::string(v);
    // "ff0000" becomes "#ff0000" and "fff" becomes "#fff". Four or eight bare digits are not
    // accepted, although is_css_colour takes those lengths when the "#" is there.
    if ((v.size() == 3 || v.size() == 6) && all_hex(v))
        return concat({"#", v});
    return std::nullopt;
}

// One pass over the characters, gathering a word and testing it whenever a separator ends it.
// "url(a.png) no-repeat #1a2b3c" gives three words, of which only the last is a colour.
// "linear-gradient(red, blue)" is a single word and no colour, so the result is empty and callers
// can tell that the background was lost.
std::optional<std::string> background_shorthand_colour(std::string_view value) {
    // Words are split at blanks and at the commas between layers, outside
    // parentheses; comments separate words too.
    std::optional<std::string> colour;
    std::string word;
    // Number of parentheses open at the current character. Blanks and commas separate words only
    // while it is 0.
    int depth = 0;
    // Tests the gathered word and starts a new one. A later colour replaces an earlier one, so
    // "red, blue" ends with "blue". Calling it with nothing gathered does no harm, which lets runs
    // of separators such as ", " pass without special care.
    auto end_word = [&] {
        if (!word.empty() && is_css_colour(word))
            colour = word;
        word.clear();
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Comments are looked for before parentheses are counted, so that a "(" inside a comment
        // cannot change the depth.
        if (c == '/' && i + 1 < value.size() && value[i + 1] == '*') {
            end_word();
            std::size_t close = value.find("*/", i + 2);
            // An unclosed comment swallows the rest of the value. The word in front of it has
            // already been tested, so a colour found so far still stands.
            if (close == std::string_view::npos)
                break;
            i = close + 1;
            continue;
        }
        // The depth never drops below 0: a stray ")" is left as an ordinary character of its word,
        // and separators after it still work.
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        // Inside parentheses blanks and commas fall through to the word, which keeps "rgb(0, 0,
        // 0)" whole for is_css_colour.
        if (depth == 0 && (is_blank(c) || c == ',')) {
            end_word();
            continue;
        }
        // Parentheses are stored too, since the test for colour functions needs both of them.
        word.push_back(c);
    }
    // The last word usually has no separator behind it; without this call a value that is just
    // "red" would give nothing.
    end_word();
    return colour;
}

} // namespace orvan::mail
