#include "crypto/pgp/armor.hpp"

#include "common/base64.hpp"

#include <vector>

namespace orvan::crypto::pgp {

std::uint32_t crc24(ByteView data) {
    std::uint32_t crc = 0xB704CE;
    for (auto b : data) {
        crc ^= std::uint32_t(b) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

std::string armor(std::string_view block_type, ByteView data) {
    std::string out = "-----BEGIN " + std::string(block_type) + "-----\n\n";
    auto body = base64_encode(data);
    for (std::size_t i = 0; i < body.size(); i += 64)
        out.append(body, i, 64).push_back('\n');
    std::uint32_t crc = crc24(data);
    Bytes crc_bytes{std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    out += "=" + base64_encode(crc_bytes) + "\n";
    out += "-----END " + std::string(block_type) + "-----\n";
    return out;
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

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
    for (auto line : split_lines(text)) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        auto type = marker_type(line, "BEGIN");
        if (!type.empty())
            return std::string(type);
    }
    return std::nullopt;
}

Result<Dearmored> dearmor(std::string_view text) {
    auto lines = split_lines(text);
    std::size_t i = 0;
    std::string_view type;
    for (; i < lines.size(); ++i) {
        auto leading = lines[i];
        while (!leading.empty() && (leading.front() == ' ' || leading.front() == '\t'))
            leading.remove_prefix(1);
        type = marker_type(leading, "BEGIN");
        if (!type.empty())
            break;
    }
    if (type.empty())
        return fail("no armor header line found");
    ++i;
    // Header lines ("Key: value") up to the blank line. Some writers leave
    // the blank line out when there are no headers.
    if (i < lines.size() && lines[i].find(':') != std::string_view::npos) {
        while (i < lines.size() && !lines[i].empty()) {
            if (lines[i].find(':') == std::string_view::npos)
                return fail("malformed armor header line");
            ++i;
        }
    }
    std::string body;
    std::string_view checksum;
    bool ended = false;
    for (; i < lines.size(); ++i) {
        auto line = lines[i];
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
        body += line;
    }
    if (!ended)
        return fail("armor end line missing");
    auto data = base64_decode(body);
    if (!data)
        return fail("armor body is not valid base64: " +
                    std::string(base64_error_text(data.error())));
    if (!checksum.empty()) {
        auto crc = base64_decode(checksum);
        if (!crc || crc->size() != 3)
            return fail("malformed armor checksum");
        std::uint32_t want =
            std::uint32_t((*crc)[0]) << 16 | std::uint32_t((*crc)[1]) << 8 | (*crc)[2];
        if (want != crc24(*data))
            return fail("armor checksum mismatch");
    }
    return Dearmored{std::string(type), std::move(*data)};
}

} // namespace orvan::crypto::pgp
