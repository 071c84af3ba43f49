#pragma once

// The CSS of style attributes: which declarations of a received message's
// style attribute stay, read as the browser's CSS tokenizer would read them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

// The kept declarations of a style attribute joined by "; ", or nothing when
// none is kept.
std::optional<std::string> filter_style(std::string_view value);

// One declaration as "property: value", or nothing when it is dropped.
std::optional<std::string> filter_css_declaration(std::string_view declaration);

// The declarations of a filtered style ("property: value" joined by "; ";
// no value holds a ";").
std::vector<std::string_view> declarations_of(std::string_view style);

// A filtered style without the declarations that `drop` picks; nothing when
// none is left.
template <class Drop>
std::optional<std::string> without_declarations(std::string_view style, Drop drop) {
    std::string out;
    for (std::string_view declaration : declarations_of(style)) {
        if (drop(declaration))
            continue;
        if (!out.empty())
            out += "; ";
        out += declaration;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Whether a style attribute, as written, paints a background: a colour, an
// image or a gradient.
bool declares_background(std::string_view style);

} // namespace orvan::mail
