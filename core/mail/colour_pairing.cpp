/*
 * Decides whether text colours may stay, by checking that the background they were written for
 * survives filtering, once for single elements and once for the body tag in raw HTML. Both paths
 * collect attributes, the first of a name winning, run the style through filter_style and let
 * bgcolor step in when the style yields no usable colour. A background that was asked for but gave
 * no colour raises colour_off. background_of takes that flag back in as inherited_colour_off, so
 * an element's surroundings have to be worked out before the element itself.
 */
#include "mail/colour_pairing.hpp"

#include "mail/css_colour.hpp"
#include "mail/css_declarations.hpp"
#include "mail/html_tokens.hpp"
#include "mail/text_util.hpp"

#include <utility>

namespace orvan::mail::detail {

namespace {

// Elements whose bgcolor and background attributes browsers paint.
bool takes_background_attributes(std::string_view name) {
    return name == "table" || name == "thead" || name == "tbody" || name == "tfoot" ||
           name == "tr" || name == "td" || name == "th";
}

// Whether a filtered style gives the element a background colour of its
// own (the last one declared counts, as in the browser).
bool paints_colour(std::string_view filtered_style) {
    std::optional<std::string_view> colour;
    for (std::string_view declaration : declarations_of(filtered_style))
        if (declaration.starts_with("background-color: "))
            colour = declaration.substr(18);
    // "transparent" is a valid colour but lets whatever lies beneath show through, so it does not
    // count as painting.
    return colour && is_css_colour(*colour) && ascii_lower(trim(*colour)) != "transparent";
}

} // namespace

Background background_of(std::string_view name, const GumboElement& element,
                         bool inherited_colour_off) {
    std::optional<std::string_view> style, bgcolor, image;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
            continue;
        std::string attribute_name = ascii_lower(attribute->name);
        if (attribute_name == "style" && !style)
            style = attribute->value;
        else if (takes_background_attributes(name) && attribute_name == "bgcolor" && !bgcolor)
            bgcolor = attribute->value;
        else if (takes_background_attributes(name) && attribute_name == "background" && !image)
            image = attribute->value;
    }
    Background out;
    if (style)
        out.style = filter_style(*style);
    bool painted = out.style && paints_colour(*out.style);
    // The style attribute wins over the bgcolor attribute, as in the browser.
    if (!painted && bgcolor)
        if (auto colour = legacy_colour_attribute(*bgcolor)) {
            // Appended last so that it overrides an unusable background-color still in the style:
            // "color: red" with bgcolor "fff" becomes "color: red; background-color: #fff".
            std::string declaration = "background-color: " + *colour;
            out.style = out.style ? *out.style + "; " + declaration : declaration;
            painted = true;
        }
    // The raw style is asked here, since filtering may already have removed the declaration:
    // "background: url(x)" leaves nothing in out.style, yet a background was meant.
    bool lost = !painted && ((style && declares_background(*style)) || bgcolor || image);
    // A colour painted here ends an inherited loss: a td with bgcolor "#fff" inside a table whose
    // image was dropped keeps its text colours.
    out.colour_off = painted ? false : lost || inherited_colour_off;
    if (out.colour_off && out.style)
        out.style = without_declarations(*out.style, [](std::string_view declaration) {
            return declaration.starts_with("color: ");
        });
    return out;
}

DocumentColours body_colours(std::string_view html) {
    DocumentColours out;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        // The text after "<" needs a fifth character, which must end the tag name, so
        // "<bodyguard>" is passed over.
        std::string_view rest = html.substr(at + 1);
        if (rest.size() > 4 && starts_with_ascii_ci(rest, "body") &&
            (is_html_space(rest[4]) || rest[4] == '/' || rest[4] == '>'))
            break;
        ++at;
    }
    if (at == std::string_view::npos)
        return out;
    std::optional<std::string_view> style, bgcolor, text, image;
    HtmlTagReader tag(html, at);
    while (auto attribute = tag.next_attribute()) {
        std::string name = ascii_lower(
            html.substr(attribute->name_from, attribute->name_to - attribute->name_from));
        std::string_view value =
            html.substr(attribute->value_from, attribute->value_to - attribute->value_from);
        // The parser keeps the first attribute of a name.
        for (auto [wanted, slot] : {std::pair{"style", &style}, std::pair{"bgcolor", &bgcolor},
                                    std::pair{"text", &text}, std::pair{"background", &image}})
            if (name == wanted && !*slot)
                *slot = value;
    }
    std::optional<std::string> background, colour;
    if (style)
        if (auto filtered = filter_style(*style))
            for (std::string_view declaration : declarations_of(*filtered)) {
                if (declaration.starts_with("background-color: "))
                    background = std::string(declaration.substr(18));
                else if (declaration.starts_with("color: "))
                    colour = std::string(declaration.substr(7));
            }
    // Clearing an unusable colour lets bgcolor take its place below.
    if (background && (!is_css_colour(*background) || ascii_lower(*background) == "transparent"))
        background.reset();
    if (!background && bgcolor)
        background = legacy_colour_attribute(*bgcolor);
    if (!colour && text)
        colour = legacy_colour_attribute(*text);
    // The text colour travels only with a background: a body with text="#fff" and no background at
    // all sets neither field.
    if (background) {
        out.body_style = "background-color: " + *background;
        if (colour)
            *out.body_style += "; color: " + *colour;
    } else {
        out.colour_off = (style && declares_background(*style)) || bgcolor || image;
    }
    return out;
}

} // namespace orvan::mail::detail
