#pragma once

// What a message's own style sheets hide. The sanitiser drops <style>
// elements and the class and id attributes, so an element that a rule such
// as ".preheader{display:none}" hides would show its text. The sheets are
// read for one thing only: which elements they hide, so that those elements
// can carry an inline "display: none" (or go) before the rules and the
// attributes they match are dropped. Nothing else in a message's CSS has any
// effect.
//
// Read are the rules at the top level of a sheet (a rule inside @media or
// any other at-rule may not apply to the reader's window, and is skipped)
// whose selectors are made of type, class, id and universal selectors joined
// by descendant or child combinators, `display` being decided by the cascade
// (!important, specificity, order, the style attribute and the `hidden`
// attribute). A rule with any other selector in its list is skipped whole:
// what is not understood hides nothing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail {

// One element as the rules see it; the views point into the parsed tree.
struct StyledElement {
    std::string_view tag;     // ASCII lower case; empty for an element no type selector names
    std::string_view id;      // the id attribute; empty when none
    std::string_view classes; // the class attribute as written
};

class HidingRules {
public:
    // The rules of every <style> element of `html` (read as the HTML
    // tokenizer finds them) that apply on screen.
    static HidingRules from_html(std::string_view html);

    // Whether the element at the end of `chain` (the root first, the element
    // last) is hidden: by a rule, by its style attribute or by a `hidden`
    // attribute, whichever wins the cascade. `style` is its style attribute.
    bool hides(std::span<const StyledElement> chain, std::optional<std::string_view> style,
               bool hidden_attribute) const;

    bool empty() const { return rules_.empty(); }

    // A selector: compounds from left to right, each joined to the one after
    // it by a descendant (false) or child (true) combinator.
    struct Compound {
        std::string tag; // empty for any element
        std::vector<std::string> ids;
        std::vector<std::string> classes;
    };
    struct Rule {
        std::vector<Compound> compounds;
        std::vector<bool> child; // child[i] joins compounds[i] and compounds[i + 1]
        int specificity = 0;     // ids, classes and types in one number
        std::size_t order = 0;
        bool none = false; // display: none (else any other display)
        bool important = false;
    };

private:
    void read_sheet(std::string_view css);
    bool matches(const Rule& rule, std::span<const StyledElement> chain) const;
    bool compound_matches(const Compound& compound, const StyledElement& element) const;

    std::vector<Rule> rules_;
    std::size_t sheet_bytes_ = 0;
    // What matching may still cost within this sanitising call: past it, no
    // more elements are hidden by rules.
    mutable std::size_t budget_ = 0;
    mutable std::vector<char> at_, next_; // matching's scratch space
};

} // namespace orvan::mail
