#include "mail/css_declarations.hpp"

#include "common/utf.hpp"
#include "mail/css_colour.hpp"
#include "mail/html_tokens.hpp"
#include "mail/text_util.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace orvan::mail {

namespace {

constexpr std::array<std::string_view, 10> kCssProperties = {
    "color",       "background-color", "font-size",       "font-style",     "font-weight",
    "font-family", "text-align",       "text-decoration", "text-transform", "line-height"};

constexpr std::array<std::string_view, 10> kCssRejects = {
    "url(",         "expression", "javascript:", "@import",  "behavior",
    "-moz-binding", "attr(",      "image-set(",  "element(", "position"};

constexpr std::size_t kMaxCssValue = 512;

// A CSS value as the browser's CSS tokenizer reads it, for the checks alone:
// comments removed (outside strings), escapes decoded, ASCII letters
// lower-cased. A comment is removed without a trace, so "exp/**/ression("
// reads as "expression(" and is rejected although the browser would read two
// tokens: erring that way keeps no value that could be read as a rejected
// one. Nothing when the value ends inside a string or a comment or with a
// lone backslash: kept, it would run on into the declarations joined after
// it, which were checked apart from it.
std::optional<std::string> css_value_as_read(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    char quote = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        char c = value[i];
        if (!quote && c == '/' && i + 1 < value.size() && value[i + 1] == '*') {
            std::size_t end = value.find("*/", i + 2);
            if (end == std::string_view::npos)
                return std::nullopt;
            i = end + 2;
            continue;
        }
        if (c == '\\') {
            ++i;
            if (i == value.size())
                return std::nullopt;
            char next = value[i];
            if (next == '\n' || next == '\r' || next == '\f') {
                // Inside a string this continues the line; elsewhere it is
                // no escape, and the backslash stands for itself.
                if (quote)
                    i += value.substr(i).starts_with("\r\n") ? 2 : 1;
                else
                    out += '\\';
                continue;
            }
            if (!is_ascii_hex_digit(next)) {
                std::size_t from = i;
                next_utf8(value, i);
                out += value.substr(from, i - from);
                continue;
            }
            char32_t code = 0;
            for (int digits = 0; digits < 6 && i < value.size() && is_ascii_hex_digit(value[i]);
                 ++digits, ++i) {
                char digit = ascii_lower_char(value[i]);
                code = code * 16 + char32_t(digit <= '9' ? digit - '0' : digit - 'a' + 10);
            }
            if (value.substr(i).starts_with("\r\n"))
                i += 2;
            else if (i < value.size() && is_html_space(value[i]))
                ++i;
            if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
                code = 0xFFFD;
            append_utf8(out, code);
            continue;
        }
        if (quote && (c == quote || c == '\n' || c == '\r' || c == '\f'))
            quote = 0; // a line break ends a string the browser cannot close
        else if (!quote && (c == '"' || c == '\''))
            quote = c;
        out += c;
        ++i;
    }
    if (quote)
        return std::nullopt;
    return ascii_lower(out);
}

// "none", with or without "!important", as css_value_as_read gives it.
bool is_display_none(std::string_view read) {
    std::string_view v = trim(read);
    if (v.ends_with("important")) {
        v = trim(v.substr(0, v.size() - 9));
        if (!v.ends_with('!'))
            return false;
        v = trim(v.substr(0, v.size() - 1));
    }
    return v == "none";
}

} // namespace

std::optional<std::string> filter_style(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        if (auto declaration = filter_css_declaration(value.substr(start, end - start))) {
            if (!out.empty())
                out += "; ";
            out += *declaration;
        }
        start = end + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::string> filter_css_declaration(std::string_view declaration) {
    std::size_t colon = declaration.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string property = ascii_lower(trim(declaration.substr(0, colon)));
    std::string_view value = trim(declaration.substr(colon + 1));
    if (property == "background") {
        // Only the shorthand's colour stays, written as the one background
        // property kept: light text on a dark background set this way must
        // not end up on white.
        auto colour = background_shorthand_colour(value);
        if (!colour)
            return std::nullopt;
        return "background-color: " + *colour;
    }
    if (property == "display") {
        // Hidden text (a preheader, a part meant for other mail programs)
        // stays hidden; "none" can neither load nor run anything, and it is
        // the only display value kept.
        auto as_read = css_value_as_read(value);
        if (!as_read || !is_display_none(*as_read))
            return std::nullopt;
        return std::string("display: none");
    }
    if (property.empty() ||
        std::find(kCssProperties.begin(), kCssProperties.end(), property) == kCssProperties.end())
        return std::nullopt;
    if (value.empty() || value.size() > kMaxCssValue)
        return std::nullopt;
    // Both readings are checked: the text as written, and as the browser
    // reads it once escapes and comments are gone ("u\72 l(" is "url(").
    std::string lowered = ascii_lower(value);
    std::optional<std::string> as_read = css_value_as_read(value);
    if (!as_read)
        return std::nullopt;
    for (auto reject : kCssRejects)
        if (lowered.find(reject) != std::string::npos || as_read->find(reject) != std::string::npos)
            return std::nullopt;
    return property + ": " + std::string(value);
}

std::vector<std::string_view> declarations_of(std::string_view style) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < style.size()) {
        std::size_t end = std::min(style.find("; ", start), style.size());
        out.push_back(style.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

bool declares_background(std::string_view style) {
    std::size_t start = 0;
    while (start < style.size()) {
        std::size_t end = std::min(style.find(';', start), style.size());
        std::string_view declaration = style.substr(start, end - start);
        std::size_t colon = declaration.find(':');
        if (colon != std::string_view::npos) {
            std::string property = ascii_lower(trim(declaration.substr(0, colon)));
            if (property == "background" || property == "background-color" ||
                property == "background-image")
                return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace orvan::mail
