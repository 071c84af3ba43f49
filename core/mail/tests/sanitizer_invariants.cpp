/*
 * Audits sanitizer output by parsing it anew with Gumbo and comparing the tree with the allow
 * lists kept here. check_sanitized cleans the input, passes the result to sanitizer_violations,
 * then cleans it again to see that nothing changes. sanitizer_violations walks the tree through
 * audit, which sends style values to audit_style and link targets to scheme_of. Findings pile up
 * in one vector of strings, empty when there are none.
 */
#include "sanitizer_invariants.hpp"

#include "mail/sanitizer.hpp"

#include <gumbo.h>

#include <set>

namespace orvan::mail::testing {

namespace {

const std::set<std::string, std::less<>> kElements = {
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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// The scheme as a browser would read it, or "" for a relative reference.
std::string scheme_of(std::string_view url) {
    // Browsers drop tabs and line breaks anywhere in a URL, so "java\nscript:x" has to read as
    // javascript.
    std::string s;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r')
            s += c;
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and be
    // skipped like a space.
    std::size_t start = 0;
    while (start < s.size() && static_cast<unsigned char>(s[start]) <= 0x20)
        ++start;
    if (start == s.size())
        return "";
    s = s.substr(start);
    std::size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0)
        return "";
    // A character that no scheme may hold before the colon makes the reference relative: "a/b:c"
    // stops at the slash and gives "".
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
            return "";
    }
    return lower(s.substr(0, colon));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(std::string(1, c))[0];
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The style text with its CSS escapes decoded and its comments (outside
// strings) removed, so that a rejected word spelled with either is seen.
// Decoded characters outside ASCII are written as "?": only ASCII words matter.
std::string css_reading(std::string_view css) {
    std::string out;
    char in_string = 0;
    for (std::size_t i = 0; i < css.size(); ++i) {
        char c = css[i];
        if (in_string == 0 && css.substr(i, 2) == "/*") {
            std::size_t close = css.find("*/", i + 2);
            if (close == std::string_view::npos)
                break;
            i = close + 1;
        } else if (c == '\\' && i + 1 < css.size()) {
            char next = css[i + 1];
            // Up to six hex digits form the escape, and one whitespace after them belongs to it,
            // with CRLF counting as one. "\75 rl(" gives "url(": code is 0x75, j rests on the
            // space, and i = j lets the loop go on at "r". Without whitespace, j steps back to the
            // last digit so that no character is lost.
            if (hex_value(next) >= 0) {
                unsigned long code = 0;
                std::size_t j = i + 1;
                while (j < css.size() && j < i + 7 && hex_value(css[j]) >= 0)
                    code = code * 16 + unsigned(hex_value(css[j++]));
                if (css.substr(j, 2) == "\r\n")
                    ++j;
                else if (j < css.size() &&
                         std::string_view(" \t\n\r\f").find(css[j]) == std::string_view::npos)
                    --j;
                out += code > 0 && code < 0x80 ? char(code) : '?';
                i = j;
            } else if (next == '\n' || next == '\r' || next == '\f') {
                // Within a string a backslash before a line break joins the lines, so both vanish;
                // outside, the backslash is kept and the break is read in the next round.
                if (in_string == 0)
                    out += c;
                else
                    i += css.substr(i + 1, 2) == "\r\n" ? 2 : 1;
            } else {
                // Copied without touching in_string, so an escaped quote neither opens nor closes
                // a string.
                out += next;
                ++i;
            }
        } else {
            // A string ends at its own quote or at a bare line break; the other kind of quote is
            // plain text inside it.
            if (in_string != 0 && (c == in_string || c == '\n' || c == '\r' || c == '\f'))
                in_string = 0;
            else if (in_string == 0 && (c == '"' || c == '\''))
                in_string = c;
            out += c;
        }
    }
    return lower(out);
}

void audit_style(std::string_view style, std::vector<std::string>& problems) {
    static const std::set<std::string, std::less<>> kProperties = {
        "color",       "background-color", "font-size",       "font-style",     "font-weight",
        "font-family", "text-align",       "text-decoration", "text-transform", "line-height"};
    std::string lowered = lower(style);
    std::string read = css_reading(style);
    for (const char* bad : {"url(", "expression", "javascript:", "@import", "behavior",
                            "-moz-binding", "attr(", "image-set(", "element(", "position"})
        if (lowered.find(bad) != std::string::npos || read.find(bad) != std::string::npos)
            problems.push_back("style holds " + std::string(bad) + ": " + std::string(style));
    // An empty declaration counts too: "color: red;" leaves start at 11, equal to the size, and
    // the empty piece there is reported for having no colon. An empty style is reported likewise.
    std::size_t start = 0;
    while (start <= style.size()) {
        std::size_t end = std::min(style.find(';', start), style.size());
        std::string_view declaration = style.substr(start, end - start);
        std::size_t colon = declaration.find(':');
        std::string property = lower(declaration.substr(0, colon));
        while (!property.empty() && property.front() == ' ')
            property.erase(0, 1);
        // Hidden text may stay hidden, and "none" is the only display kept.
        bool hidden = property == "display" && colon != std::string_view::npos &&
                      lower(declaration.substr(colon + 1)) == " none";
        // display is not in kProperties, so it passes only as "display: none" with exactly one
        // space; "display:none" is reported.
        if (colon == std::string_view::npos || (!kProperties.contains(property) && !hidden))
            problems.push_back("style declaration: " + std::string(declaration));
        start = end + 1;
    }
}

void audit(const GumboNode* node, std::vector<std::string>& problems) {
    if (node->type == GUMBO_NODE_COMMENT) {
        problems.push_back("comment");
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
        return;
    const GumboElement& e = node->v.element;
    // An unknown tag gets a name that kElements lacks, so it is reported whatever its namespace.
    std::string name = e.tag == GUMBO_TAG_UNKNOWN ? "?unknown" : gumbo_normalized_tagname(e.tag);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML)
        problems.push_back("foreign element " + name);
    else if (!kElements.contains(name))
        problems.push_back("element " + name);
    bool has_rel = false;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        std::string attribute = a->name;
        std::string_view value = a->value;
        std::string where = name + "@" + attribute + "=" + std::string(value);
        if (attribute == "style") {
            audit_style(value, problems);
        } else if (attribute == "href" && name == "a") {
            std::string scheme = scheme_of(value);
            // An empty scheme means a relative link, which is accepted here; data-jurl below must
            // name http or https.
            if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "mailto")
                problems.push_back("href scheme " + where);
        } else if (attribute == "rel" && name == "a") {
            // Set even when the value is wrong, so that such a link is not reported again as
            // lacking rel.
            has_rel = true;
            if (value != "noopener noreferrer nofollow")
                problems.push_back("rel " + where);
        } else if (attribute == "data-jurl" && name == "img") {
            std::string scheme = scheme_of(value);
            if (scheme != "http" && scheme != "https")
                problems.push_back("data-jurl " + where);
        } else if (name == "img" &&
                   (attribute == "alt" || attribute == "width" || attribute == "height")) {
        } else if (name == "font" &&
                   (attribute == "color" || attribute == "face" || attribute == "size")) {
        } else {
            // The empty branches above are attributes let through; what matches no branch ends
            // here, such as src on an img.
            problems.push_back("attribute " + where);
        }
    }
    if (name == "a" && !has_rel)
        problems.push_back("a without rel");
    for (unsigned i = 0; i < e.children.length; ++i)
        audit(static_cast<const GumboNode*>(e.children.data[i]), problems);
}

} // namespace

std::vector<std::string> sanitizer_violations(std::string_view fragment) {
    GumboOptions options = kGumboDefaultOptions;
    // Parsed as the content of a div, so the root is a wrapper added by Gumbo and only its
    // children are audited.
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = gumbo_parse_with_options(&options, fragment.data(), fragment.size());
    std::vector<std::string> problems;
    const GumboElement& root = output->root->v.element;
    for (unsigned i = 0; i < root.children.length; ++i)
        audit(static_cast<const GumboNode*>(root.children.data[i]), problems);
    // The problems are string copies, so the tree can be freed before they are returned.
    gumbo_destroy_output(&options, output);
    return problems;
}

std::vector<std::string> check_sanitized(std::string_view input) {
    std::string out = sanitize_html(input);
    std::vector<std::string> problems = sanitizer_violations(out);
    // A second pass must give the same bytes; a difference means that the output still holds
    // something the cleaner would change.
    std::string again = clean_html_fragment(out);
    if (again != out)
        problems.push_back("not stable: [" + out + "] became [" + again + "]");
    return problems;
}

} // namespace orvan::mail::testing
