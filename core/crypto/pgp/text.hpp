#pragma once

#include <string>
#include <string_view>

namespace orvan::crypto::pgp {

// Removes Unicode White_Space (blanks, tabs, line breaks, no-break space,
// ideographic space, ...) from both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// The same, at the end only.
std::string_view trim_unicode_space_end(std::string_view text);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// Every line break (CR LF, lone LF, lone CR) written as CR LF.
std::string to_crlf(std::string_view text);

} // namespace orvan::crypto::pgp
