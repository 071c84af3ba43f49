/*
 * Escapes text into a caller's string in one pass over its bytes and tells by name which elements
 * are void; the two escapers share one loop and differ only in the double quote.
 */
#include "mail/html_serialize.hpp"

#include <array>

namespace orvan::mail {

namespace {

void append_escaped(std::string& out, std::string_view text, bool attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        case '&':
            // Existing references are not recognised, so "&lt;" comes out as "&amp;lt;": pass
            // decoded text, once.
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += attribute ? "&quot;" : "\"";
            break;
        case '\xC2':
            // U+00A0 is C2 A0 in UTF-8, so both bytes are consumed; another pair such as C2 A9 is
            // copied byte by byte.
            if (i + 1 < text.size() && text[i + 1] == '\xA0') {
                out += "&nbsp;";
                ++i;
                break;
            }
            [[fallthrough]];
        default:
            out += c;
        }
    }
}

} // namespace

void append_escaped_text(std::string& out, std::string_view text) {
    append_escaped(out, text, false);
}

void append_escaped_attribute(std::string& out, std::string_view value) {
    append_escaped(out, value, true);
}

// Matching is exact: "br" is found, "BR" is not.
bool is_void_element(std::string_view name) {
    static constexpr std::array<std::string_view, 16> kVoid = {
        "area", "base", "basefont", "bgsound", "br",   "col",   "embed",  "frame",
        "hr",   "img",  "input",    "keygen",  "link", "meta",  "param",  "source"};
    for (auto v : kVoid)
        if (v == name)
            return true;
    return name == "track" || name == "wbr";
}

} // namespace orvan::mail
