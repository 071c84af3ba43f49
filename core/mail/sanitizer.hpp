#pragma once

#include <string>
#include <string_view>

namespace orvan::mail {

// Turns the HTML body of a received message into a fragment the message view
// may insert: remote images held back, then only allowed elements,
// attributes, URLs and CSS kept, serialised afresh. Never fails.
std::string sanitize_html(std::string_view html);

// The same without folding long stretches of text before the HTML parser
// reads them: slower, and the reference the folded path is checked against.
std::string sanitize_html_unfolded(std::string_view html);

// The parse, filter and serialisation stage alone, without the text-level
// steps before it. A fragment that sanitize_html returned comes back from
// here unchanged.
std::string clean_html_fragment(std::string_view html);

// Renames the `src` of every <img> tag whose value is an http or https URL to
// `data-jurl`, so that showing the message loads nothing from the network.
// Tags are read as the HTML parser reads them, and only the first `src` of a
// tag counts, as in the parser. Every other byte is copied unchanged.
std::string hold_back_remote_images(std::string_view html);

struct AttributeDecision {
    enum class Kind { Keep, Replace, Remove };
    Kind kind;
    std::string value; // the new value when kind is Replace

    static AttributeDecision keep() { return {Kind::Keep, {}}; }
    static AttributeDecision replace(std::string v) { return {Kind::Replace, std::move(v)}; }
    static AttributeDecision remove() { return {Kind::Remove, {}}; }
};

// What happens to one attribute that the allow-list kept: style values are
// rewritten, the attributes of <font> vetted, everything else kept.
AttributeDecision filter_attribute(std::string_view element, std::string_view attribute,
                                   std::string_view value);

// Whether a color, face or size attribute of <font> may stay.
bool check_font_attribute(std::string_view name, std::string_view value);

} // namespace orvan::mail
