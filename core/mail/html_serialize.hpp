#pragma once

#include <string>
#include <string_view>

namespace orvan::mail {

// Escaping for the HTML fragment serialisation. Text escapes "&", "<", ">"
// and U+00A0; attribute values escape "&", U+00A0, the double quote, and
// "<" and ">" as well, so that no serialised value can look like markup to
// a later reader of the text.
void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view value);

// Elements written without content and without an end tag.
bool is_void_element(std::string_view name);

} // namespace orvan::mail
