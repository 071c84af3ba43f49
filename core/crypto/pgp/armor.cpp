#include "crypto/pgp/armor.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"

#include <array>

namespace orvan::crypto::pgp {

namespace {

// CRC-24 a byte at a time through a table of the 256 one-byte remainders.
constexpr std::array<std::uint32_t, 256> kCrc24Table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
        table[i] = crc & 0xFFFFFF;
    }
    return table;
}();

} // namespace

std::uint32_t crc24(ByteView data) {
    std::uint32_t crc = 0xB704CE;
    for (auto b : data)
        crc = ((crc << 8) ^ kCrc24Table[((crc >> 16) ^ b) & 0xFF]) & 0xFFFFFF;
    return crc;
}

std::string armor(std::string_view block_type, ByteView data) {
    std::string out = "-----BEGIN " + std::string(block_type) + "-----\n\n";
    auto body = base64_encode(data);
    for (std::size_t i = 0; i < body.size(); i += 64)
        out.append(body, i, 64).push_back('\n');
    std::uint32_t crc = crc24(data);
    Bytes crc_bytes{std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    out += concat({"=", base64_encode(crc_bytes), "\n-----END ", block_type, "-----\n"});
    return out;
}

namespace {

// The lines of a text one after the other, each without its line end and
// trailing blanks, so that a large message is never split up front.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    bool next(std::string_view& line) {
        if (pos_ > text_.size())
            return false;
        auto nl = text_.find('\n', pos_);
        line = text_.substr(pos_, nl == std::string_view::npos ? nl : nl - pos_);
        pos_ = nl == std::string_view::npos ? text_.size() + 1 : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        return true;
    }
    // What is left after the lines read so far.
    std::size_t remaining() const { return pos_ > text_.size() ? 0 : text_.size() - pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr std::string_view kDashes = "-----";

// "-----BEGIN X-----" -> "X"; empty when the line is not such a marker.
std::string_view marker_type(std::string_view line, std::string_view word) {
    auto lead = std::string(kDashes) + std::string(word) + " ";
    if (!line.starts_with(lead) || !line.ends_with(kDashes) ||
        line.size() < lead.size() + kDashes.size())
        return {};
    return line.substr(lead.size(), line.size() - lead.size() - kDashes.size());
}

} // namespace

std::optional<std::string> armor_type(std::string_view text) {
    Lines lines(text);
    std::string_view line;
    while (lines.next(line)) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        auto type = marker_type(line, "BEGIN");
        if (!type.empty())
            return std::string(type);
    }
    return std::nullopt;
}

namespace {

// Base64 decoded strictly as it streams in, line by line: the standard
// alphabet only, "=" only to pad the last group, zero unused bits.
class Base64Stream {
public:
    explicit Base64Stream(std::size_t max_chars) { out_.resize(max_chars / 4 * 3 + 3); }

    // Takes the characters of one line; false once the body is known bad.
    bool feed(std::string_view chars) {
        if (failed_)
            return false;
        std::size_t i = 0;
        // Whole groups of four plain characters, the bulk of every line.
        if (filled_ == 0 && pads_ == 0) {
            for (; i + 4 <= chars.size(); i += 4) {
                auto a = kValues[std::uint8_t(chars[i])], b = kValues[std::uint8_t(chars[i + 1])],
                     c = kValues[std::uint8_t(chars[i + 2])],
                     d = kValues[std::uint8_t(chars[i + 3])];
                if ((a | b | c | d) & 0x80)
                    break; // padding or a bad character: the careful way below
                std::uint32_t v =
                    std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | d;
                out_[size_] = std::uint8_t(v >> 16);
                out_[size_ + 1] = std::uint8_t(v >> 8);
                out_[size_ + 2] = std::uint8_t(v);
                size_ += 3;
            }
        }
        for (; i < chars.size(); ++i)
            if (!feed_one(chars[i]))
                return false;
        return true;
    }

    Result<Bytes> finish() {
        if (failed_)
            return bad(error_);
        if (filled_ != 0)
            return bad(Base64Error::BadLength);
        out_.resize(size_);
        return std::move(out_);
    }

private:
    static constexpr std::uint8_t kBad = 0xFF;
    static constexpr std::uint8_t kPad = 0xFE;
    static constexpr std::array<std::uint8_t, 256> kValues = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(kBad);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[std::uint8_t(alphabet[i])] = std::uint8_t(i);
        t[std::uint8_t('=')] = kPad;
        return t;
    }();

    static std::unexpected<Fault> bad(Base64Error e) {
        return fail("armor body is not valid base64: " + std::string(base64_error_text(e)));
    }

    bool stop(Base64Error e) {
        error_ = e;
        failed_ = true;
        return false;
    }

    bool feed_one(char ch) {
        auto v = kValues[std::uint8_t(ch)];
        if (v == kBad)
            return stop(Base64Error::BadCharacter);
        if (v == kPad) {
            // Padding fills the third or fourth place of the last group.
            if (filled_ < 2)
                return stop(Base64Error::BadPadding);
            ++pads_;
        } else if (pads_ != 0) {
            return stop(Base64Error::BadPadding); // data after the padding
        }
        group_ = group_ << 6 | (v == kPad ? 0 : v);
        if (++filled_ < 4)
            return true;
        if ((pads_ == 1 && (group_ & 0xFF)) || (pads_ == 2 && (group_ & 0xFFFF)))
            return stop(Base64Error::NonZeroTrailingBits);
        out_[size_++] = std::uint8_t(group_ >> 16);
        if (pads_ < 2)
            out_[size_++] = std::uint8_t(group_ >> 8);
        if (pads_ < 1)
            out_[size_++] = std::uint8_t(group_);
        filled_ = 0;
        group_ = 0;
        return true;
    }

    Bytes out_;
    std::size_t size_ = 0;
    std::uint32_t group_ = 0;
    int filled_ = 0;
    int pads_ = 0;
    Base64Error error_ = Base64Error::BadCharacter;
    bool failed_ = false;
};

} // namespace

Result<Dearmored> dearmor(std::string_view text) {
    Lines lines(text);
    std::string_view line, type;
    while (lines.next(line)) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        type = marker_type(line, "BEGIN");
        if (!type.empty())
            break;
    }
    if (type.empty())
        return fail("no armor header line found");
    // Header lines ("Key: value") up to the blank line. Some writers leave
    // the blank line out when there are no headers.
    bool have_line = lines.next(line);
    if (have_line && line.find(':') != std::string_view::npos) {
        while (have_line && !line.empty()) {
            if (line.find(':') == std::string_view::npos)
                return fail("malformed armor header line");
            have_line = lines.next(line);
        }
    }
    Base64Stream body(lines.remaining() + line.size());
    std::string_view checksum;
    bool ended = false;
    for (; have_line; have_line = lines.next(line)) {
        if (line.starts_with(kDashes)) {
            if (marker_type(line, "END") != type)
                return fail("armor end line does not match its begin line");
            ended = true;
            break;
        }
        if (line.starts_with("=") && line.size() == 5) {
            checksum = line.substr(1);
            continue;
        }
        if (!checksum.empty())
            return fail("armor data after the checksum line");
        body.feed(line);
    }
    if (!ended)
        return fail("armor end line missing");
    auto data = TRY(body.finish());
    if (!checksum.empty()) {
        auto crc = base64_decode(checksum);
        if (!crc || crc->size() != 3)
            return fail("malformed armor checksum");
        std::uint32_t want =
            std::uint32_t((*crc)[0]) << 16 | std::uint32_t((*crc)[1]) << 8 | (*crc)[2];
        if (want != crc24(data))
            return fail("armor checksum mismatch");
    }
    return Dearmored{std::string(type), std::move(data)};
}

} // namespace orvan::crypto::pgp
