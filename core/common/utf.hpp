#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvan {

// Appends the UTF-8 form of a code point (invalid ones as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Decodes one UTF-8 sequence at `pos`, advancing it; an invalid sequence
// yields U+FFFD and advances by one byte.
char32_t next_utf8(std::string_view text, std::size_t& pos);

// UTF-16 code units of a UTF-8 text followed by one terminating zero unit.
std::vector<char16_t> to_wide_nul(std::string_view text);

} // namespace orvan
