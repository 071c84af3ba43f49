#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvan::mail {

// Quoted-printable (RFC 2045), lenient: a bad escape stays as "=", and soft
// line breaks (with LF or CRLF) are removed. Bytes in, bytes out.
std::string decode_quoted_printable(std::string_view bytes);

// Undoes a Content-Transfer-Encoding: "base64" (white space dropped, then
// strict) and "quoted-printable", names compared without ASCII case. Any other
// name, and base64 that does not decode, gives the body unchanged.
std::string decode_transfer_encoding(std::string_view encoding, std::string_view body);

// Base64 as mail readers take it: characters outside the alphabet are
// skipped, the data ends at the first "=", and a final group of two or three
// symbols still gives its bytes. Valid base64 decodes exactly as strictly.
std::string decode_base64_lenient(std::string_view body);

// decode_transfer_encoding with lenient base64: for bodies whose encoding a
// header declares, where a missing pad or a stray line must not leave the
// reader with raw base64.
std::string decode_declared_transfer_encoding(std::string_view encoding, std::string_view body);

// The size of what decode_declared_transfer_encoding gives, counted without
// making it for base64: the reader lists attachments of megabytes with
// their sizes and needs nothing else of them.
std::size_t declared_decoded_size(std::string_view encoding, std::string_view body);

} // namespace orvan::mail
