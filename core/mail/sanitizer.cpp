#include "mail/sanitizer.hpp"

#include "common/text.hpp"
#include "mail/colour_pairing.hpp"
#include "mail/css_declarations.hpp"
#include "mail/html_serialize.hpp"
#include "mail/html_text.hpp"
#include "mail/html_tokens.hpp"
#include "mail/nesting_bound.hpp"
#include "mail/parser_memory.hpp"
#include "mail/read_back_check.hpp"
#include "mail/style_rules.hpp"
#include "mail/text_folding.hpp"
#include "mail/text_util.hpp"
#include "mail/url_check.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvan::mail {

namespace {

using namespace detail;

constexpr std::array<std::string_view, 76> kAllowedElements = {
    "a",        "abbr",       "acronym",    "area",    "article", "aside",  "b",       "bdi",
    "bdo",      "blockquote", "br",         "caption", "center",  "cite",   "code",    "col",
    "colgroup", "data",       "dd",         "del",     "details", "dfn",    "div",     "dl",
    "dt",       "em",         "figcaption", "figure",  "font",    "footer", "h1",      "h2",
    "h3",       "h4",         "h5",         "h6",      "header",  "hgroup", "hr",      "i",
    "img",      "ins",        "kbd",        "li",      "map",     "mark",   "nav",     "ol",
    "p",        "pre",        "q",          "rp",      "rt",      "rtc",    "ruby",    "s",
    "samp",     "small",      "span",       "strike",  "strong",  "sub",    "summary", "sup",
    "table",    "tbody",      "td",         "th",      "thead",   "time",   "tr",      "tt",
    "u",        "ul",         "var",        "wbr"};

constexpr std::string_view kLinkRel = "noopener noreferrer nofollow";
constexpr std::size_t kMaxFontValue = 128;
// Re-parsing the serialised fragment can move content (a block that cannot
// sit inside a paragraph closes it, say), and the page parses it once more.
// The fragment is run through parse, filter and serialisation again until it
// stands still; real mail settles after one extra pass.
constexpr int kMaxSettlingPasses = 6;

// The length of the image tag name ("img", or "image", which the parser
// reads as img) after the "<" at html[at], or 0 when no image tag starts
// there.
std::size_t image_tag_name_length(std::string_view html, std::size_t at) {
    for (std::string_view name : {std::string_view("img"), std::string_view("image")}) {
        std::size_t after = at + 1 + name.size();
        if (after < html.size() && starts_with_ascii_ci(html.substr(at + 1), name) &&
            (is_html_space(html[after]) || html[after] == '/' || html[after] == '>'))
            return name.size();
    }
    return 0;
}

// An http or https URL as an image source reads it: trimmed, scheme in any case.
bool is_remote_source(std::string_view value) {
    std::string scheme = ascii_lower(trim(value).substr(0, 8));
    return scheme.starts_with("http://") || scheme.starts_with("https://");
}

// ---------------------------------------------------------------------------
// The policy over Gumbo's tree, serialised as it is walked.

// The allow-list by the parser's tag numbers, so that each element costs
// one lookup instead of a search by name.
bool is_allowed_element(GumboTag tag) {
    static const std::vector<bool> allowed = [] {
        std::vector<bool> out(GUMBO_TAG_LAST, false);
        for (int t = 0; t < GUMBO_TAG_LAST; ++t)
            out[std::size_t(t)] =
                t != GUMBO_TAG_UNKNOWN &&
                std::find(kAllowedElements.begin(), kAllowedElements.end(),
                          gumbo_normalized_tagname(GumboTag(t))) != kAllowedElements.end();
        return out;
    }();
    int index = static_cast<int>(tag);
    return index >= 0 && index < GUMBO_TAG_LAST && allowed[std::size_t(index)];
}

bool allowed_attribute(std::string_view element, std::string_view attribute) {
    if (attribute == "style")
        return true;
    if (element == "img")
        return attribute == "data-jurl" || attribute == "alt" || attribute == "width" ||
               attribute == "height";
    if (element == "a")
        return attribute == "href";
    if (element == "font")
        return attribute == "color" || attribute == "face" || attribute == "size";
    return false;
}

bool allowed_href(std::string_view href) {
    UrlCheck check = check_url(href);
    switch (check.kind) {
    case UrlCheck::Kind::Relative:
        return true;
    case UrlCheck::Kind::Absolute:
        return check.scheme == "http" || check.scheme == "https" || check.scheme == "mailto";
    case UrlCheck::Kind::Invalid:
        return false;
    }
    return false;
}

// The held-back source of an image element when it is usable, else null.
const GumboAttribute* held_back_source(const GumboElement& element) {
    const GumboAttribute* jurl = gumbo_get_attribute(&element.attributes, "data-jurl");
    bool usable =
        jurl && jurl->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && is_http_url(jurl->value);
    return usable ? jurl : nullptr;
}

// The value of the element's first attribute of that name, in no namespace.
std::optional<std::string_view> attribute_value(const GumboElement& element, const char* name) {
    const GumboAttribute* attribute = gumbo_get_attribute(&element.attributes, name);
    if (!attribute || attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
        return std::nullopt;
    return std::string_view(attribute->value);
}

StyledElement styled_element(std::string_view name, const GumboElement& element) {
    return {name, attribute_value(element, "id").value_or(std::string_view()),
            attribute_value(element, "class").value_or(std::string_view())};
}

// Whether the element at the end of `chain` is hidden, by the message's
// style sheets, its style attribute or its `hidden` attribute.
bool is_hidden(const HidingRules& hiding, std::span<const StyledElement> chain,
               const GumboElement& element) {
    std::optional<std::string_view> style = attribute_value(element, "style");
    bool hidden_attribute = attribute_value(element, "hidden").has_value();
    if (hiding.empty() && !style && !hidden_attribute)
        return false;
    return hiding.hides(chain, style, hidden_attribute);
}

// A filtered style that hides the element exactly when `hidden` says so.
std::optional<std::string> with_display_none(std::optional<std::string> style, bool hidden) {
    constexpr std::string_view kNone = "display: none";
    std::vector<std::string_view> declarations =
        style ? declarations_of(*style) : std::vector<std::string_view>();
    bool has = std::find(declarations.begin(), declarations.end(), kNone) != declarations.end();
    if (has == hidden)
        return style;
    if (hidden)
        return style ? *style + "; " + std::string(kNone) : std::string(kNone);
    return without_declarations(*style,
                                [&](std::string_view declaration) { return declaration == kNone; });
}

// Returns false when an attribute written could read back differently (a
// name twice, a character the parser changes when it reads it).
bool append_start_tag(std::string& out, std::string_view name, const GumboElement& element,
                      const Background& background) {
    std::vector<std::pair<std::string, std::string>> attributes;
    // The text-level hold-back cannot see every source the parser reads
    // (character references, say); whatever the parser made an image's
    // remote source is held back here, so it is neither fetched nor lost.
    const GumboAttribute* held = name == "img" ? held_back_source(element) : nullptr;
    bool hold_back_src = name == "img" && !held;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
            continue;
        std::string attribute_name = ascii_lower(attribute->name);
        std::string_view value = attribute->value;
        // Whether the value is known to be a web address already.
        bool http = attribute == held;
        if (hold_back_src && attribute_name == "src" && is_http_url(value)) {
            attribute_name = "data-jurl";
            http = true;
        }
        if (attribute_name == "style")
            continue; // written from `background` below
        if (!allowed_attribute(name, attribute_name))
            continue;
        if (attribute_name == "href" && !allowed_href(value))
            continue;
        if (attribute_name == "color" && background.colour_off)
            continue;
        if (attribute_name == "data-jurl") {
            // The page fetches this URL when the user asks for the image:
            // only a well-formed web address may travel there, written as
            // the URL parser reads it (no line breaks, scheme in lower case).
            if (!http && !is_http_url(value))
                continue;
            attributes.emplace_back(std::move(attribute_name), normalise_url_text(value));
            continue;
        }
        attributes.emplace_back(std::move(attribute_name), std::string(value));
    }
    if (name == "a")
        attributes.emplace_back("rel", std::string(kLinkRel));
    out += '<';
    out += name;
    bool reads_back = true;
    auto write = [&](std::string_view attribute_name, std::string_view written) {
        if (!reads_back_verbatim(written))
            reads_back = false;
        out += ' ';
        out += attribute_name;
        out += "=\"";
        append_escaped_attribute(out, written);
        out += '"';
    };
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        auto& [attribute_name, value] = attributes[i];
        AttributeDecision decision = filter_attribute(name, attribute_name, value);
        if (decision.kind == AttributeDecision::Kind::Remove)
            continue;
        for (std::size_t j = 0; j < i; ++j)
            if (attributes[j].first == attribute_name)
                reads_back = false;
        write(attribute_name,
              decision.kind == AttributeDecision::Kind::Replace ? decision.value : value);
    }
    if (background.style)
        write("style", *background.style);
    out += '>';
    return reads_back;
}

// Form controls, which the allow-list does not keep but whose text stays.
bool is_form_control(GumboTag tag) {
    switch (tag) {
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_LABEL:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_INPUT:
        return true;
    default:
        return false;
    }
}

// The label a browser writes on an input of type submit, button or reset.
std::optional<std::string_view> input_button_label(const GumboElement& element) {
    const GumboAttribute* type = gumbo_get_attribute(&element.attributes, "type");
    const GumboAttribute* value = gumbo_get_attribute(&element.attributes, "value");
    if (!type || !value || trim(value->value).empty())
        return std::nullopt;
    std::string kind = ascii_lower(trim(type->value));
    if (kind != "submit" && kind != "button" && kind != "reset")
        return std::nullopt;
    return std::string_view(value->value);
}

bool attributes_hold_placeholder(const GumboElement& element, const FoldedText& folded) {
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (folded.holds_placeholder(attribute->value) || folded.holds_placeholder(attribute->name))
            return true;
    }
    return false;
}

// Parses `folded` (or `text` when nothing is folded), filters and
// serialises. The walk keeps its own stack, so deeply nested markup cannot
// exhaust the thread's stack here. Nothing when a folded stretch turned up
// outside text.
// When `reads_back` is given it is set to whether the result provably comes
// back unchanged from another pass.
std::optional<std::string> clean_parsed(std::string_view text, const FoldedText& folded,
                                        bool* reads_back, const DocumentColours& colours,
                                        const HidingRules& hiding) {
    ReadBackCheck check;
    ParserMemory memory(kParserMemoryBase + kParserMemoryPerByte * text.size());
    memory.charge(folded.saved_bytes());
    GumboOutput* output = memory.parse_fragment(folded.empty() ? text : folded.text());
    std::string out;
    std::string expanded;
    if (!output) {
        // Markup that costs this much to build is shown as its text alone.
        append_escaped_text(out, html_to_text(text));
        return out;
    }
    if (!output->root || output->root->type != GUMBO_NODE_ELEMENT) {
        if (reads_back)
            *reads_back = true;
        return out;
    }

    struct Frame {
        const GumboVector* children;
        unsigned next;
        std::string_view end_tag; // empty for an element that was unwrapped
        bool colour_off_outside;  // the text-colour state to restore after it
        bool styled;              // its element ends `chain`
    };
    std::vector<Frame> stack;
    stack.push_back({&output->root->v.element.children, 0, {}, false, false});
    // The open elements as the message's style rules see them. The fragment
    // parser leaves out the html and body elements, which were there in the
    // message.
    std::vector<StyledElement> chain = {{"html", {}, {}}, {"body", {}, {}}};
    // A line feed right after <pre> is dropped by the parser, so one that
    // belongs to the text is written twice.
    bool after_pre_start = false;
    bool colour_off = colours.colour_off;
    auto open_block = [&](std::string_view style) {
        check.element("div");
        out += "<div";
        if (!style.empty()) {
            out += " style=\"";
            append_escaped_attribute(out, style);
            out += '"';
        }
        out += '>';
        check.open("div");
    };
    auto close_block = [&] {
        check.close();
        out += "</div>";
    };
    if (colours.body_style)
        open_block(*colours.body_style);

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.children->length) {
            if (!frame.end_tag.empty()) {
                check.close();
                out += "</";
                out += frame.end_tag;
                out += '>';
                after_pre_start = false;
            }
            colour_off = frame.colour_off_outside;
            if (frame.styled)
                chain.pop_back();
            stack.pop_back();
            continue;
        }
        auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: {
            std::string_view node_text = folded.expand(node->v.text.text, expanded);
            if (node_text.empty())
                break;
            if (after_pre_start && node_text.front() == '\n')
                out += '\n';
            after_pre_start = false;
            check.text(node_text);
            append_escaped_text(out, node_text);
            break;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const GumboElement& element = node->v.element;
            if (!folded.empty() && attributes_hold_placeholder(element, folded))
                return std::nullopt;
            std::string_view name = element.tag == GUMBO_TAG_UNKNOWN
                                        ? std::string_view()
                                        : gumbo_normalized_tagname(element.tag);
            if (name == "script" || name == "style")
                break; // gone with everything inside
            const bool html = element.tag_namespace == GUMBO_NAMESPACE_HTML;
            chain.push_back(styled_element(name, element));
            // What the message hides stays hidden: an element kept gets an
            // inline "display: none", one that would be unwrapped goes with
            // everything inside it.
            const bool hidden = is_hidden(hiding, chain, element);
            const bool allowed = html && is_allowed_element(element.tag);
            if (hidden && !allowed) {
                chain.pop_back();
                break;
            }
            Background background = background_of(name, element, colour_off);
            bool opened = false;
            if (allowed) {
                background.style = with_display_none(std::move(background.style), hidden);
                check.element(name);
                if (!append_start_tag(out, name, element, background))
                    check.fail();
                after_pre_start = name == "pre";
                if (!is_void_element(name)) {
                    check.open(name);
                    stack.push_back({&element.children, 0, name, colour_off, true});
                    colour_off = background.colour_off;
                    opened = true;
                }
            } else if (html && is_form_control(element.tag)) {
                // A form is shown as the text it holds, each control on a
                // line of its own as the browser sets them apart; a button
                // made of an input shows its label.
                after_pre_start = false;
                if (element.tag == GUMBO_TAG_INPUT) {
                    if (auto label = input_button_label(element)) {
                        open_block({});
                        check.text(*label);
                        append_escaped_text(out, *label);
                        close_block();
                    }
                } else {
                    open_block({});
                    stack.push_back({&element.children, 0, "div", colour_off, true});
                    colour_off = background.colour_off;
                    opened = true;
                }
            } else {
                stack.push_back({&element.children, 0, {}, colour_off, true});
                colour_off = background.colour_off;
                opened = true;
            }
            if (!opened)
                chain.pop_back();
            break;
        }
        case GUMBO_NODE_DOCUMENT:
        case GUMBO_NODE_COMMENT:
            break;
        }
    }
    if (colours.body_style)
        close_block();
    if (reads_back)
        *reads_back = check.holds();
    return out;
}

// The parser adds up the digits of a numeric character reference in an int
// with no bound, so a long one wraps around and comes out as bytes that are
// not UTF-8 (and differ again on the next parse). Every value past U+10FFFF
// stands for U+FFFD, so such a reference is rewritten to that first.
std::optional<std::string> clamp_numeric_references(std::string_view html) {
    std::optional<std::string> out;
    std::size_t copied = 0; // html[0, copied) is in out
    std::size_t i = 0;
    while ((i = html.find("&#", i)) != std::string_view::npos) {
        std::size_t at = i + 2;
        bool hex = at < html.size() && (html[at] == 'x' || html[at] == 'X');
        if (hex)
            ++at;
        std::size_t first_digit = at;
        std::uint32_t value = 0;
        bool over = false;
        for (; at < html.size(); ++at) {
            char c = html[at];
            int digit = c >= '0' && c <= '9' ? c - '0' : -1;
            if (hex && digit < 0 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                digit = (c | 0x20) - 'a' + 10;
            if (digit < 0)
                break;
            if (!over) {
                value = value * (hex ? 16 : 10) + std::uint32_t(digit);
                over = value > 0x10FFFF;
            }
        }
        if (over) {
            if (!out) {
                out.emplace();
                out->reserve(html.size());
            }
            out->append(html.substr(copied, first_digit - copied));
            out->append(hex ? "FFFD" : "65533");
            copied = at;
        }
        i = at;
    }
    if (out)
        out->append(html.substr(copied));
    return out;
}

std::string clean_fragment(std::string_view html, bool* reads_back = nullptr, bool fold_text = true,
                           const DocumentColours& colours = {},
                           const HidingRules& hiding = HidingRules()) {
    std::optional<std::string> clamped = clamp_numeric_references(html);
    if (clamped)
        html = *clamped;
    std::optional<std::string> bounded = bound_html_nesting(html);
    std::string_view text = bounded ? std::string_view(*bounded) : html;
    if (fold_text) {
        FoldedText folded = FoldedText::fold(text);
        if (!folded.empty())
            if (auto out = clean_parsed(text, folded, reads_back, colours, hiding))
                return std::move(*out);
    }
    return *clean_parsed(text, FoldedText(), reads_back, colours, hiding);
}

std::string sanitize(std::string_view html, bool fold_text) {
    bool reads_back = false;
    std::string held_back = hold_back_remote_images(html);
    // The style sheets go with the blocks stripped next: what they hide is
    // read from them first.
    HidingRules hiding = HidingRules::from_html(held_back);
    std::string stripped = strip_html_blocks(held_back);
    std::string out =
        clean_fragment(stripped, &reads_back, fold_text, body_colours(stripped), hiding);
    // Real mail mostly reads back as written; the extra parse would double
    // the cost of opening a large message only to confirm that.
    if (reads_back)
        return out;
    for (int pass = 0; pass < kMaxSettlingPasses; ++pass) {
        std::string again = clean_fragment(out, nullptr, fold_text);
        if (again == out)
            break;
        out = std::move(again);
    }
    return out;
}

} // namespace

std::string hold_back_remote_images(std::string_view html) {
    std::string out;
    out.reserve(html.size() + 16);
    std::size_t copied = 0; // html[0, copied) is in out
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (image_tag_name_length(html, i) == 0) {
            ++i;
            continue;
        }
        // The attributes are read as the parser reads them, and the parser
        // keeps only the first of a name: that `src` is the one the browser
        // would fetch.
        HtmlTagReader tag(html, i);
        while (auto attribute = tag.next_attribute()) {
            std::string_view name =
                html.substr(attribute->name_from, attribute->name_to - attribute->name_from);
            if (!ascii_iequals(name, "src"))
                continue;
            std::string_view value =
                html.substr(attribute->value_from, attribute->value_to - attribute->value_from);
            if (is_remote_source(value)) {
                out.append(html.substr(copied, attribute->name_from - copied));
                out += "data-jurl";
                copied = attribute->name_to;
            }
            tag.finish();
        }
        i = tag.stop();
    }
    out.append(html.substr(copied));
    return out;
}

std::string clean_html_fragment(std::string_view html) {
    return clean_fragment(html);
}

std::string sanitize_html(std::string_view html) {
    return sanitize(html, true);
}

std::string sanitize_html_unfolded(std::string_view html) {
    return sanitize(html, false);
}

AttributeDecision filter_attribute(std::string_view element, std::string_view attribute,
                                   std::string_view value) {
    if (ascii_iequals(attribute, "style")) {
        auto style = filter_style(value);
        return style ? AttributeDecision::replace(std::move(*style)) : AttributeDecision::remove();
    }
    if (ascii_iequals(element, "font"))
        return check_font_attribute(attribute, value) ? AttributeDecision::keep()
                                                      : AttributeDecision::remove();
    return AttributeDecision::keep();
}

bool check_font_attribute(std::string_view name, std::string_view value) {
    if (name.empty())
        return false;
    std::string_view v = trim(value);
    if (v.empty() || v.size() > kMaxFontValue)
        return false;
    auto all_of = [](std::string_view s, auto&& pred) {
        return std::all_of(s.begin(), s.end(), [&](char c) { return pred(c); });
    };
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (ascii_iequals(name, "face"))
        return all_of(v, [&](char c) {
            return is_letter(c) || is_digit(c) || c == ' ' || c == '"' || c == '\'' || c == ',' ||
                   c == '-' || c == '_';
        });
    if (ascii_iequals(name, "size"))
        return all_of(v, [&](char c) { return is_digit(c) || c == '+' || c == '-'; });
    if (ascii_iequals(name, "color")) {
        if (v.front() == '#')
            return v.size() >= 2 && v.size() <= 9 && all_of(v.substr(1), is_ascii_hex_digit);
        std::string lowered = ascii_lower(v);
        std::size_t prefix = lowered.starts_with("rgba(") ? 5 : lowered.starts_with("rgb(") ? 4 : 0;
        if (prefix)
            return v.size() > prefix && v.back() == ')' && all_of(v.substr(prefix), [&](char c) {
                       return is_digit(c) || c == ' ' || c == '%' || c == ')' || c == ',' ||
                              c == '.';
                   });
        return all_of(v, is_letter);
    }
    return false;
}

} // namespace orvan::mail
