#pragma once

#include <string>
#include <string_view>

namespace orvan {

// Modified UTF-7 of IMAP mailbox names (RFC 3501, 5.1.3). Texts are UTF-8.

// Decodes a name as the server spells it. "&-" becomes "&"; a run between "&"
// and "-" that does not decode to valid UTF-16 is copied unchanged, so this
// never fails.
std::string decode_mailbox_name(std::string_view name);

// True when the name holds at least one "&" and every "&" begins a
// well-formed escape. It does not decode: a name may pass and still be copied
// partly unchanged by decode_mailbox_name.
bool is_modified_utf7(std::string_view name);

// The way back: printable ASCII other than "&" is kept, "&" becomes "&-",
// everything else is written as base64 of UTF-16. Invalid UTF-8 is encoded as
// U+FFFD.
std::string encode_mailbox_name(std::string_view name);

} // namespace orvan
