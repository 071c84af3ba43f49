#pragma once

#include <string>
#include <string_view>

namespace orvan {

// Appends `text`, which must be valid UTF-8 (is_valid_utf8), as a JSON
// string exactly as the JSON library writes it with text beyond ASCII kept:
// only the quote, the backslash and the control characters are escaped,
// those without a short form by their code in four lower-case hex digits.
// For what is written by the thousand (a message's address lists, a sync's
// events), where building a document of the library took a heap block per
// value; text that is no valid UTF-8 still goes through the library, which
// replaces what is invalid.
void append_json_string(std::string& out, std::string_view text);

} // namespace orvan
