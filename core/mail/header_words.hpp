#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail {

// Whether decode_encoded_words is worth calling on a header value. Callers use
// the pair: when this is false the value is kept as it is.
bool has_encoded_word(std::string_view value);

// Replaces every RFC 2047 encoded word ("=?charset?B|Q?text?=") by its decoded
// text; white space between two adjacent words is dropped. A word that does
// not decode stays as written.
std::string decode_encoded_words(std::string_view value);

// Header text sent as raw 8-bit bytes rather than encoded words: UTF-8 when
// the bytes are valid UTF-8, else read in the message's declared charset,
// else in windows-1252, the charset of most such mail. Encoded words in it
// are left for decode_encoded_words.
std::string decode_header_bytes(std::string_view raw, std::optional<std::string_view> charset);

// "Name <address>" when the display name has a non-blank character, else the
// address alone; the name alone when there is no address.
std::string format_mailbox(std::string_view address, std::optional<std::string_view> display_name);

} // namespace orvan::mail
