#pragma once

#include <string_view>

namespace orvan::mail {

// Whether a message is OpenPGP-encrypted mail that only its raw source lets
// the reader open: a PGP/MIME message (multipart/encrypted for
// application/pgp-encrypted, RFC 3156), whose armored block is an
// attachment, or a text body holding an armored block. `header` is the
// message's header section, `text` the plain text read from it.
bool is_openpgp_message(std::string_view header, std::string_view text);

} // namespace orvan::mail
