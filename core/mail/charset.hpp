#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvan::mail {

// The encodings of the WHATWG Encoding Standard. Mail names its character sets
// with free-form labels; everything the web can decode, we can decode the same way.
enum class Encoding {
    Utf8,
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// The encoding's canonical name ("UTF-8", "GBK", "windows-1252", ...).
std::string_view encoding_name(Encoding e);

// Label resolution: ASCII white space around the label is ignored and ASCII
// letters are folded; absent for a label the standard does not define.
std::optional<Encoding> resolve_label(std::string_view label);

// UTF-8 with every invalid sequence replaced by one U+FFFD per maximal
// subpart, as browsers do. No byte-order mark handling.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes bytes in an encoding: a leading byte-order mark (UTF-8, UTF-16LE,
// UTF-16BE) overrides it and is dropped; malformed input becomes U+FFFD.
std::string decode_bytes(std::string_view bytes, Encoding encoding);

// decode_bytes with the encoding named by a label; an absent label or one the
// standard does not define means UTF-8.
std::string decode_with_label(std::string_view bytes, std::optional<std::string_view> label);

} // namespace orvan::mail
