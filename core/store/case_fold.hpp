#pragma once

#include <string>
#include <string_view>

namespace orvan::store {

// Full Unicode case folding (the default mapping, not the Turkic one) of
// UTF-8 text: "Änderung" and "änderung" fold alike, as do "Σ", "σ" and "ς",
// and "ß" folds to "ss". Invalid UTF-8 turns into U+FFFD first. Linear in the
// length of the text.
std::string fold_case(std::string_view text);

} // namespace orvan::store
