/*
 * Turns bytes in a named or assumed encoding into UTF-8. decode_with_label maps a label to an
 * Encoding; decode_bytes lets a byte-order mark override it and then picks a decoder: loops
 * written here for UTF-8, UTF-16, ISO-8859-16 and x-user-defined, a lone U+FFFD for the
 * replacement encoding, and ICU for the rest. ICU's output is corrected twice, in a callback for
 * bytes it cannot map and in a pass over the finished units for bytes it maps but browsers do not.
 * Malformed input is replaced, not reported. Each ICU decode opens its own converter, so calls
 * share no mutable state.
 */
#include "mail/charset.hpp"

#include "common/text.hpp"
#include "common/utf.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace orvan::mail {

namespace {

// Labels must be stored in lower case and without outer blanks, because resolve_label folds and
// trims only its argument and then compares for equality. They must also fit its limit of 20
// bytes.
struct LabelEntry {
    std::string_view label;
    Encoding encoding;
};

// The label table of the Encoding Standard, kept here rather than left to
// ICU's alias list: ICU reads "gb2312" strictly and "iso-8859-1" as Latin-1,
// where mail in the wild means GBK and windows-1252.
constexpr auto kLabels = std::to_array<LabelEntry>({
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"x-unicode20utf8", Encoding::Utf8},
    {"866", Encoding::Ibm866},
    {"cp866", Encoding::Ibm866},
    {"csibm866", Encoding::Ibm866},
    {"ibm866", Encoding::Ibm866},
    {"csisolatin2", Encoding::Iso8859_2},
    {"iso-8859-2", Encoding::Iso8859_2},
    {"iso-ir-101", Encoding::Iso8859_2},
    {"iso8859-2", Encoding::Iso8859_2},
    {"iso88592", Encoding::Iso8859_2},
    {"iso_8859-2", Encoding::Iso8859_2},
    {"iso_8859-2:1987", Encoding::Iso8859_2},
    {"l2", Encoding::Iso8859_2},
    {"latin2", Encoding::Iso8859_2},
    {"csisolatin3", Encoding::Iso8859_3},
    {"iso-8859-3", Encoding::Iso8859_3},
    {"iso-ir-109", Encoding::Iso8859_3},
    {"iso8859-3", Encoding::Iso8859_3},
    {"iso88593", Encoding::Iso8859_3},
    {"iso_8859-3", Encoding::Iso8859_3},
    {"iso_8859-3:1988", Encoding::Iso8859_3},
    {"l3", Encoding::Iso8859_3},
    {"latin3", Encoding::Iso8859_3},
    {"csisolatin4", Encoding::Iso8859_4},
    {"iso-8859-4", Encoding::Iso8859_4},
    {"iso-ir-110", Encoding::Iso8859_4},
    {"iso8859-4", Encoding::Iso8859_4},
    {"iso88594", Encoding::Iso8859_4},
    {"iso_8859-4", Encoding::Iso8859_4},
    {"iso_8859-4:1988", Encoding::Iso8859_4},
    {"l4", Encoding::Iso8859_4},
    {"latin4", Encoding::Iso8859_4},
    {"csisolatincyrillic", Encoding::Iso8859_5},
    {"cyrillic", Encoding::Iso8859_5},
    {"iso-8859-5", Encoding::Iso8859_5},
    {"iso-ir-144", Encoding::Iso8859_5},
    {"iso8859-5", Encoding::Iso8859_5},
    {"iso88595", Encoding::Iso8859_5},
    {"iso_8859-5", Encoding::Iso8859_5},
    {"iso_8859-5:1988", Encoding::Iso8859_5},
    {"arabic", Encoding::Iso8859_6},
    {"asmo-708", Encoding::Iso8859_6},
    {"csiso88596e", Encoding::Iso8859_6},
    {"csiso88596i", Encoding::Iso8859_6},
    {"csisolatinarabic", Encoding::Iso8859_6},
    {"ecma-114", Encoding::Iso8859_6},
    {"iso-8859-6", Encoding::Iso8859_6},
    {"iso-8859-6-e", Encoding::Iso8859_6},
    {"iso-8859-6-i", Encoding::Iso8859_6},
    {"iso-ir-127", Encoding::Iso8859_6},
    {"iso8859-6", Encoding::Iso8859_6},
    {"iso88596", Encoding::Iso8859_6},
    {"iso_8859-6", Encoding::Iso8859_6},
    {"iso_8859-6:1987", Encoding::Iso8859_6},
    {"csisolatingreek", Encoding::Iso8859_7},
    {"ecma-118", Encoding::Iso8859_7},
    {"elot_928", Encoding::Iso8859_7},
    {"greek", Encoding::Iso8859_7},
    {"greek8", Encoding::Iso8859_7},
    {"iso-8859-7", Encoding::Iso8859_7},
    {"iso-ir-126", Encoding::Iso8859_7},
    {"iso8859-7", Encoding::Iso8859_7},
    {"iso88597", Encoding::Iso8859_7},
    {"iso_8859-7", Encoding::Iso8859_7},
    {"iso_8859-7:1987", Encoding::Iso8859_7},
    {"sun_eu_greek", Encoding::Iso8859_7},
    {"csiso88598e", Encoding::Iso8859_8},
    {"csisolatinhebrew", Encoding::Iso8859_8},
    {"hebrew", Encoding::Iso8859_8},
    {"iso-8859-8", Encoding::Iso8859_8},
    {"iso-8859-8-e", Encoding::Iso8859_8},
    {"iso-ir-138", Encoding::Iso8859_8},
    {"iso8859-8", Encoding::Iso8859_8},
    {"iso88598", Encoding::Iso8859_8},
    {"iso_8859-8", Encoding::Iso8859_8},
    {"iso_8859-8:1988", Encoding::Iso8859_8},
    {"visual", Encoding::Iso8859_8},
    {"csiso88598i", Encoding::Iso8859_8I},
    {"iso-8859-8-i", Encoding::Iso8859_8I},
    {"logical", Encoding::Iso8859_8I},
    {"csisolatin6", Encoding::Iso8859_10},
    {"iso-8859-10", Encoding::Iso8859_10},
    {"iso-ir-157", Encoding::Iso8859_10},
    {"iso8859-10", Encoding::Iso8859_10},
    {"iso885910", Encoding::Iso8859_10},
    {"l6", Encoding::Iso8859_10},
    {"latin6", Encoding::Iso8859_10},
    {"iso-8859-13", Encoding::Iso8859_13},
    {"iso8859-13", Encoding::Iso8859_13},
    {"iso885913", Encoding::Iso8859_13},
    {"iso-8859-14", Encoding::Iso8859_14},
    {"iso8859-14", Encoding::Iso8859_14},
    {"iso885914", Encoding::Iso8859_14},
    {"csisolatin9", Encoding::Iso8859_15},
    {"iso-8859-15", Encoding::Iso8859_15},
    {"iso8859-15", Encoding::Iso8859_15},
    {"iso885915", Encoding::Iso8859_15},
    {"iso_8859-15", Encoding::Iso8859_15},
    {"l9", Encoding::Iso8859_15},
    {"iso-8859-16", Encoding::Iso8859_16},
    {"cskoi8r", Encoding::Koi8R},
    {"koi", Encoding::Koi8R},
    {"koi8", Encoding::Koi8R},
    {"koi8-r", Encoding::Koi8R},
    {"koi8_r", Encoding::Koi8R},
    {"koi8-ru", Encoding::Koi8U},
    {"koi8-u", Encoding::Koi8U},
    {"csmacintosh", Encoding::Macintosh},
    {"mac", Encoding::Macintosh},
    {"macintosh", Encoding::Macintosh},
    {"x-mac-roman", Encoding::Macintosh},
    {"dos-874", Encoding::Windows874},
    {"iso-8859-11", Encoding::Windows874},
    {"iso8859-11", Encoding::Windows874},
    {"iso885911", Encoding::Windows874},
    {"tis-620", Encoding::Windows874},
    {"windows-874", Encoding::Windows874},
    {"cp1250", Encoding::Windows1250},
    {"windows-1250", Encoding::Windows1250},
    {"x-cp1250", Encoding::Windows1250},
    {"cp1251", Encoding::Windows1251},
    {"windows-1251", Encoding::Windows1251},
    {"x-cp1251", Encoding::Windows1251},
    {"ansi_x3.4-1968", Encoding::Windows1252},
    {"ascii", Encoding::Windows1252},
    {"cp1252", Encoding::Windows1252},
    {"cp819", Encoding::Windows1252},
    {"csisolatin1", Encoding::Windows1252},
    {"ibm819", Encoding::Windows1252},
    {"iso-8859-1", Encoding::Windows1252},
    {"iso-ir-100", Encoding::Windows1252},
    {"iso8859-1", Encoding::Windows1252},
    {"iso88591", Encoding::Windows1252},
    {"iso_8859-1", Encoding::Windows1252},
    {"iso_8859-1:1987", Encoding::Windows1252},
    {"l1", Encoding::Windows1252},
    {"latin1", Encoding::Windows1252},
    {"us-ascii", Encoding::Windows1252},
    {"windows-1252", Encoding::Windows1252},
    {"x-cp1252", Encoding::Windows1252},
    {"cp1253", Encoding::Windows1253},
    {"windows-1253", Encoding::Windows1253},
    {"x-cp1253", Encoding::Windows1253},
    {"cp1254", Encoding::Windows1254},
    {"csisolatin5", Encoding::Windows1254},
    {"iso-8859-9", Encoding::Windows1254},
    {"iso-ir-148", Encoding::Windows1254},
    {"iso8859-9", Encoding::Windows1254},
    {"iso88599", Encoding::Windows1254},
    {"iso_8859-9", Encoding::Windows1254},
    {"iso_8859-9:1989", Encoding::Windows1254},
    {"l5", Encoding::Windows1254},
    {"latin5", Encoding::Windows1254},
    {"windows-1254", Encoding::Windows1254},
    {"x-cp1254", Encoding::Windows1254},
    {"cp1255", Encoding::Windows1255},
    {"windows-1255", Encoding::Windows1255},
    {"x-cp1255", Encoding::Windows1255},
    {"cp1256", Encoding::Windows1256},
    {"windows-1256", Encoding::Windows1256},
    {"x-cp1256", Encoding::Windows1256},
    {"cp1257", Encoding::Windows1257},
    {"windows-1257", Encoding::Windows1257},
    {"x-cp1257", Encoding::Windows1257},
    {"cp1258", Encoding::Windows1258},
    {"windows-1258", Encoding::Windows1258},
    {"x-cp1258", Encoding::Windows1258},
    {"x-mac-cyrillic", Encoding::XMacCyrillic},
    {"x-mac-ukrainian", Encoding::XMacCyrillic},
    {"chinese", Encoding::Gbk},
    {"csgb2312", Encoding::Gbk},
    {"csiso58gb231280", Encoding::Gbk},
    {"gb2312", Encoding::Gbk},
    {"gb_2312", Encoding::Gbk},
    {"gb_2312-80", Encoding::Gbk},
    {"gbk", Encoding::Gbk},
    {"iso-ir-58", Encoding::Gbk},
    {"x-gbk", Encoding::Gbk},
    {"gb18030", Encoding::Gb18030},
    {"big5", Encoding::Big5},
    {"big5-hkscs", Encoding::Big5},
    {"cn-big5", Encoding::Big5},
    {"csbig5", Encoding::Big5},
    {"x-x-big5", Encoding::Big5},
    {"cseucpkdfmtjapanese", Encoding::EucJp},
    {"euc-jp", Encoding::EucJp},
    {"x-euc-jp", Encoding::EucJp},
    {"csiso2022jp", Encoding::Iso2022Jp},
    {"iso-2022-jp", Encoding::Iso2022Jp},
    {"csshiftjis", Encoding::ShiftJis},
    {"ms932", Encoding::ShiftJis},
    {"ms_kanji", Encoding::ShiftJis},
    {"shift-jis", Encoding::ShiftJis},
    {"shift_jis", Encoding::ShiftJis},
    {"sjis", Encoding::ShiftJis},
    {"windows-31j", Encoding::ShiftJis},
    {"x-sjis", Encoding::ShiftJis},
    {"cseuckr", Encoding::EucKr},
    {"csksc56011987", Encoding::EucKr},
    {"euc-kr", Encoding::EucKr},
    {"iso-ir-149", Encoding::EucKr},
    {"korean", Encoding::EucKr},
    {"ks_c_5601-1987", Encoding::EucKr},
    {"ks_c_5601-1989", Encoding::EucKr},
    {"ksc5601", Encoding::EucKr},
    {"ksc_5601", Encoding::EucKr},
    {"windows-949", Encoding::EucKr},
    {"csiso2022kr", Encoding::Replacement},
    {"hz-gb-2312", Encoding::Replacement},
    {"iso-2022-cn", Encoding::Replacement},
    {"iso-2022-cn-ext", Encoding::Replacement},
    {"iso-2022-kr", Encoding::Replacement},
    {"replacement", Encoding::Replacement},
    {"unicodefffe", Encoding::Utf16Be},
    {"utf-16be", Encoding::Utf16Be},
    {"csunicode", Encoding::Utf16Le},
    {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"ucs-2", Encoding::Utf16Le},
    {"unicode", Encoding::Utf16Le},
    {"unicodefeff", Encoding::Utf16Le},
    {"utf-16", Encoding::Utf16Le},
    {"utf-16le", Encoding::Utf16Le},
    {"x-user-defined", Encoding::XUserDefined},
});

// name is what callers see through encoding_name, while icu_name is only for opening a converter,
// and the two may differ. single_byte decides how unmapped bytes 0x80 to 0x9F and private-use
// results are treated.
struct EncodingInfo {
    std::string_view name;
    const char* icu_name; // nullptr: decoded here, not by ICU
    bool single_byte;
};

// An encoding with a null icu_name needs its own case in decode_bytes. If it fell through to
// decode_icu, the null name would be compared as a string there, and ICU takes a null name to mean
// its default converter.
EncodingInfo info(Encoding e) {
    switch (e) {
    case Encoding::Utf8:
        return {"UTF-8", nullptr, false};
    case Encoding::Ibm866:
        return {"IBM866", "ibm-866_P100-1995", true};
    case Encoding::Iso8859_2:
        return {"ISO-8859-2", "ISO-8859-2", true};
    case Encoding::Iso8859_3:
        return {"ISO-8859-3", "ISO-8859-3", true};
    case Encoding::Iso8859_4:
        return {"ISO-8859-4", "ISO-8859-4", true};
    case Encoding::Iso8859_5:
        return {"ISO-8859-5", "ISO-8859-5", true};
    case Encoding::Iso8859_6:
        return {"ISO-8859-6", "ISO-8859-6", true};
    case Encoding::Iso8859_7:
        return {"ISO-8859-7", "ISO-8859-7", true};
    case Encoding::Iso8859_8:
        return {"ISO-8859-8", "ISO-8859-8", true};
    case Encoding::Iso8859_8I:
        // Both Hebrew variants use the same byte table; they differ in whether the text is stored
        // in logical or visual order, which decoding does not change.
        return {"ISO-8859-8-I", "ISO-8859-8", true};
    case Encoding::Iso8859_10:
        return {"ISO-8859-10", "ISO-8859-10", true};
    case Encoding::Iso8859_13:
        return {"ISO-8859-13", "ISO-8859-13", true};
    case Encoding::Iso8859_14:
        return {"ISO-8859-14", "ISO-8859-14", true};
    case Encoding::Iso8859_15:
        return {"ISO-8859-15", "ISO-8859-15", true};
    case Encoding::Iso8859_16:
        // The ICU name is not used for decoding: decode_bytes handles this encoding with the table
        // below.
        return {"ISO-8859-16", "ISO-8859-16", true};
    case Encoding::Koi8R:
        return {"KOI8-R", "KOI8-R", true};
    case Encoding::Koi8U:
        return {"KOI8-U", "KOI8-U", true};
    case Encoding::Macintosh:
        return {"macintosh", "macintosh", true};
    case Encoding::Windows874:
        return {"windows-874", "windows-874", true};
    case Encoding::Windows1250:
        return {"windows-1250", "windows-1250", true};
    case Encoding::Windows1251:
        return {"windows-1251", "windows-1251", true};
    case Encoding::Windows1252:
        return {"windows-1252", "windows-1252", true};
    case Encoding::Windows1253:
        return {"windows-1253", "windows-1253", true};
    case Encoding::Windows1254:
        return {"windows-1254", "windows-1254", true};
    case Encoding::Windows1255:
        return {"windows-1255", "windows-1255", true};
    case Encoding::Windows1256:
        return {"windows-1256", "windows-1256", true};
    case Encoding::Windows1257:
        return {"windows-1257", "windows-1257", true};
    case Encoding::Windows1258:
        return {"windows-1258", "windows-1258", true};
    case Encoding::XMacCyrillic:
        return {"x-mac-cyrillic", "x-mac-cyrillic", true};
    // The web decodes GBK with the GB18030 decoder, four-byte sequences included.
    case Encoding::Gbk:
        return {"GBK", "gb18030", false};
    case Encoding::Gb18030:
        return {"gb18030", "gb18030", false};
    case Encoding::Big5:
        return {"Big5", "Big5-HKSCS", false};
    case Encoding::EucJp:
        return {"EUC-JP", "EUC-JP", false};
    case Encoding::Iso2022Jp:
        return {"ISO-2022-JP", "ISO-2022-JP", false};
    case Encoding::ShiftJis:
        return {"Shift_JIS", "windows-31j", false};
    case Encoding::EucKr:
        // windows-949 extends EUC-KR with further Hangul syllables, so text limited to plain
        // EUC-KR decodes with it too.
        return {"EUC-KR", "windows-949", false};
    case Encoding::Replacement:
        return {"replacement", nullptr, false};
    case Encoding::Utf16Be:
        return {"UTF-16BE", nullptr, false};
    case Encoding::Utf16Le:
        return {"UTF-16LE", nullptr, false};
    case Encoding::XUserDefined:
        return {"x-user-defined", nullptr, false};
    }
    return {"UTF-8", nullptr, false};
}

// ICU's data has no ISO-8859-16: its upper half is kept here (the lower
// half and 0x80-0x9F map to themselves).
constexpr char16_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

bool is_ascii_ws(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Appends to out, pairing surrogates across loop steps through lead_surrogate. The byte order
// comes from the caller, and a byte-order mark is not looked for here.
void decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
    std::optional<std::uint16_t> lead_surrogate;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        std::uint16_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
        if (lead_surrogate) {
            std::uint16_t lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // The lead supplies the upper ten bits and the trail the lower ten. For D83D DE00
                // that is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The waiting lead had no trail, so it alone becomes U+FFFD. The current unit is then
            // handled below in its own right and may be an ordinary character or a new lead.
            append_utf8(out, 0xFFFD);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    // Input that ends on a waiting lead, an odd byte or both gets one U+FFFD in total. With three
    // bytes, i stops at 2 and the last byte is left over.
    if (lead_surrogate || i < bytes.size())
        append_utf8(out, 0xFFFD);
}

// Passed to ICU by address, so it must stay alive while the converter is decoding.
struct CallbackContext {
    bool single_byte;
    bool gb18030;
    bool shift_jis;
};

// ICU writes U+001A for unmapped bytes of some single-byte tables and leaves
// gaps where the web's tables have entries; both are mended here so that the
// output matches what a browser shows.
void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* units,
                         int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
    // Reset, close and clone notices rank above UCNV_IRREGULAR and bring no bytes to replace. This
    // return has to come before context is read: in decode_icu, ctx is declared after the
    // converter and is therefore already gone when ucnv_close sends its notice.
    if (reason > UCNV_IRREGULAR)
        return;
    // ICU calls with err set to the failure. Clearing it is what lets the conversion carry on
    // after the bad bytes.
    const auto* ctx = static_cast<const CallbackContext*>(context);
    *err = U_ZERO_ERROR;
    UChar ch = 0xFFFD;
    if (length == 1) {
        auto b = static_cast<unsigned char>(units[0]);
        // Only a lone byte can get a special value; a longer bad sequence becomes one U+FFFD. In a
        // single-byte encoding an unmapped 0x81 turns into U+0081, but an unmapped 0xA5 stays
        // U+FFFD.
        if (ctx->single_byte && b >= 0x80 && b <= 0x9F)
            ch = b;
        else if (ctx->gb18030 && b == 0x80)
            ch = 0x20AC;
        else if (ctx->shift_jis && b == 0x80)
            ch = 0x80;
    }
    // Writing through ICU's helper rather than to the target directly lets ICU hold back what does
    // not fit and report the overflow to the loop in decode_icu.
    ucnv_cbToUWriteUChars(args, &ch, 1, 0, err);
}

// Where ICU's tables map bytes that the web's tables leave undefined, the
// browser shows U+FFFD: private-use code points (vendor extensions) outside
// the encodings whose web tables have them, and U+0080 from a lone 0x80 in
// the EUC encodings.
bool pua_is_error(Encoding e, bool single_byte) {
    switch (e) {
    case Encoding::Big5:
    case Encoding::EucJp:
    case Encoding::EucKr:
    case Encoding::Iso2022Jp:
        return true;
    case Encoding::Macintosh:
        return false; // 0xF0 is U+F8FF on the web too
    // Multi-byte encodings that get here, namely GBK, gb18030 and Shift_JIS, keep their
    // private-use characters; the remaining single-byte ones do not.
    default:
        return single_byte;
    }
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Collects all UTF-16 units before turning them into UTF-8, so a surrogate pair split between two
// buffer fills is whole again when it is read. The result is appended to out.
void decode_icu(std::string_view bytes, Encoding encoding, std::string& out) {
    const EncodingInfo enc = info(encoding);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(enc.icu_name, &status));
    if (U_FAILURE(status) || !cnv) {
        // Every name above ships with the system's ICU data; without it the
        // bytes are at least shown as UTF-8.
        out += decode_utf8_lossy(bytes);
        return;
    }
    // The test is on the ICU name, so GBK, which shares the gb18030 converter, gets the same
    // treatment of 0x80.
    CallbackContext ctx{enc.single_byte, enc.icu_name == std::string_view("gb18030"),
                        encoding == Encoding::ShiftJis};
    ucnv_setToUCallBack(cnv.get(), to_unicode_callback, &ctx, nullptr, nullptr, &status);
    std::vector<UChar> units;
    // The extra 16 keeps the buffer from being tiny for short input, and the cap bounds it for
    // long input: 100 bytes get 116 units, a megabyte gets 65536 and several rounds of the loop.
    std::vector<UChar> buffer(std::min<std::size_t>(bytes.size() + 16, 64 * 1024));
    const char* source = bytes.data();
    const char* source_end = bytes.data() + bytes.size();
    for (;;) {
        UChar* target = buffer.data();
        // ICU functions return at once when status already holds a failure, so the overflow of the
        // previous round must be cleared.
        status = U_ZERO_ERROR;
        // source is advanced by ICU and carries the position from round to round. The flush flag
        // is true because the whole input is on hand; it makes a character cut off at the end
        // reach the callback instead of waiting for more bytes.
        ucnv_toUnicode(cnv.get(), &target, buffer.data() + buffer.size(), &source, source_end,
                       nullptr, true, &status);
        units.insert(units.end(), buffer.data(), target);
        // Overflow means that more output is due. Any other status ends the loop, and what was
        // converted up to then is kept.
        if (status != U_BUFFER_OVERFLOW_ERROR)
            break;
    }
    const bool no_pua = pua_is_error(encoding, enc.single_byte);
    const bool no_c1_80 = encoding == Encoding::EucJp || encoding == Encoding::EucKr;
    out.reserve(out.size() + units.size() * 3 / 2);
    for (std::size_t i = 0; i < units.size();) {
        UChar32 cp;
        // Reads one code point and moves i by one unit, or by two for a surrogate pair.
        U16_NEXT(units.data(), i, units.size(), cp);
        if ((no_pua && cp >= 0xE000 && cp <= 0xF8FF) || (no_c1_80 && cp == 0x80))
            cp = 0xFFFD;
        append_utf8(out, static_cast<char32_t>(cp));
    }
}

} // namespace

// The view refers to a string literal and stays valid for the whole run of the program.
std::string_view encoding_name(Encoding e) {
    return info(e).name;
}

// Trims, folds ASCII case and searches the table, so " ISO-8859-1" becomes "iso-8859-1" and gives
// Windows1252. An unknown label gives nullopt, which leaves the choice of a fallback to the
// caller.
std::optional<Encoding> resolve_label(std::string_view label) {
    while (!label.empty() && is_ascii_ws(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_ascii_ws(label.back()))
        label.remove_suffix(1);
    // The longest label in the table has 19 bytes, so anything over 20 can be refused before it is
    // copied. A longer label added to the table needs this limit raised.
    if (label.empty() || label.size() > 20)
        return std::nullopt;
    std::string lower(label);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& entry : kLabels)
        if (entry.label == lower)
            return entry.encoding;
    return std::nullopt;
}

// Valid input is copied unchanged, a byte-order mark included. Otherwise good sequences are kept
// and each broken one becomes U+FFFD, so the result is always valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int needed;
        // Limits for the next continuation byte. Some lead bytes narrow them: E0 and F0 raise the
        // lower one to rule out overlong forms, ED lowers the upper one to rule out surrogates,
        // and F4 lowers it to stay within U+10FFFF.
        unsigned char lower = 0x80, upper = 0xBF;
        // C0 and C1 could only start overlong forms and fall through to the last branch, as do
        // stray continuation bytes and F5 to FF. Each of these yields its own U+FFFD.
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            if (b == 0xE0)
                lower = 0xA0;
            if (b == 0xED)
                upper = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            if (b == 0xF0)
                lower = 0x90;
            if (b == 0xF4)
                upper = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Take the longest valid prefix; on a bad continuation byte emit one
        // U+FFFD for the prefix and read the bad byte again on its own.
        std::size_t j = i + 1;
        // For E2 82 41, needed is 2; 82 is accepted and 41 is refused, so E2 82 becomes one U+FFFD
        // and the loop resumes at 41, which comes out as "A". Input that ends after E2 82 also
        // gives one U+FFFD.
        int seen = 0;
        while (seen < needed && j < n) {
            unsigned char c = byte(j);
            if (c < lower || c > upper)
                break;
            // The narrowed limits apply to the second byte only.
            lower = 0x80, upper = 0xBF;
            ++seen, ++j;
        }
        if (seen == needed)
            out.append(bytes.substr(i, j - i));
        else
            out += "\xEF\xBF\xBD";
        i = j;
    }
    return out;
}

// A byte-order mark beats the encoding passed in and is removed from the output. The switch must
// cover every encoding that ICU is not to decode; the others reach the ASCII shortcut and
// decode_icu.
std::string decode_bytes(std::string_view bytes, Encoding encoding) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        encoding = Encoding::Utf8;
    } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        encoding = Encoding::Utf16Be;
    } else if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        encoding = Encoding::Utf16Le;
    }
    std::string out;
    switch (encoding) {
    case Encoding::Utf8:
        return decode_utf8_lossy(bytes);
    case Encoding::Utf16Be:
        decode_utf16(bytes, true, out);
        return out;
    case Encoding::Utf16Le:
        decode_utf16(bytes, false, out);
        return out;
    // The content is not decoded at all: any non-empty input, whatever its length, gives a single
    // U+FFFD.
    case Encoding::Replacement:
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Encoding::Iso8859_16:
        for (char c : bytes) {
            auto b = static_cast<unsigned char>(c);
            // The table starts at 0xA0, so byte 0xA4 reads entry 4, which is U+20AC.
            append_utf8(out, b < 0xA0 ? b : kIso8859_16High[b - 0xA0]);
        }
        return out;
    case Encoding::XUserDefined:
        for (char c : bytes) {
            auto b = static_cast<unsigned char>(c);
            // The upper half goes to a private-use block, 0x80 to U+F780 and 0xFF to U+F7FF, so
            // each byte can be recovered from its character.
            append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
        }
        return out;
    default:
        break;
    }
    // Pure ASCII reads the same in every ICU-backed encoding except ISO-2022-JP,
    // whose escapes are ASCII bytes.
    bool ascii = encoding != Encoding::Iso2022Jp;
    // Empty input counts as ASCII too and returns before a converter is opened.
    for (std::size_t i = 0; ascii && i < bytes.size(); ++i)
        ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
    if (ascii)
        return std::string(bytes);
    decode_icu(bytes, encoding, out);
    return out;
}

// A missing label and an unknown one both mean UTF-8, so a result comes back either way. The label
// is only a starting point, since decode_bytes still gives way to a byte-order mark.
std::string decode_with_label(std::string_view bytes, std::optional<std::string_view> label) {
    Encoding e = Encoding::Utf8;
    if (label)
        e = resolve_label(*label).value_or(Encoding::Utf8);
    return decode_bytes(bytes, e);
}

} // namespace orvan::mail
