/*
 * Assembles the outer multipart/encrypted mail around an armored message. The header block of the
 * inner message is cut into lines and filtered by name, and what remains opens the new message. A
 * fresh random boundary then separates the fixed version part from the part holding the armored
 * text, whose line ends become CRLF on the way. The functions share no state.
 */
#include "crypto/pgp/pgp_mime.hpp"

#include "common/hex.hpp"
#include "crypto/pgp/text.hpp"
#include "crypto/random.hpp"

#include <array>
#include <random>

namespace orvan::crypto {

namespace {

// The prefix must be given in lower case, since only the line's letters are folded: "SUBJECT: x"
// matches "subject:", but nothing can match a prefix "Subject:".
bool starts_with_ascii_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

bool is_kept(std::string_view line) {
    for (std::string_view p : {"from:", "to:", "cc:", "subject:", "date:", "message-id:"})
        if (starts_with_ascii_nocase(line, p))
            return true;
    return false;
}

std::string new_boundary() {
    std::array<std::uint8_t, 8> bytes{};
    if (!fill_random(bytes)) {
        // The boundary is no secret, it only has to be unlikely to occur in
        // the armored text, and assembly cannot fail: when the system
        // generator is unavailable another source of unpredictable bits will do.
        std::random_device rd;
        for (auto& b : bytes)
            b = std::uint8_t(rd());
    }
    // Because of the '=' the boundary has to stand in quotes in the Content-Type header.
    return "=orvan_" + hex_encode(bytes);
}

} // namespace

// The returned views point into header_block, so its characters must outlive them.
std::vector<std::string_view> kept_header_lines(std::string_view header_block) {
    std::vector<std::string_view> kept;
    bool keeping = false;
    std::size_t start = 0;
    while (start < header_block.size()) {
        auto nl = header_block.find('\n', start);
        auto line = header_block.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (continuation) {
            // A folded value belongs to the header above it: To and Cc keep
            // every recipient.
            if (keeping)
                kept.push_back(line);
        } else {
            // The decision also covers the folded lines that follow: after a dropped "Bcc: a", the
            // line " b" is dropped too. An empty line counts as a header that is not kept.
            keeping = is_kept(line);
            if (keeping)
                kept.push_back(line);
        }
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return kept;
}

std::string build_pgp_mime(std::string_view inner_message, std::string_view armored) {
    // Without a blank line the whole message is taken as headers.
    auto head_end = inner_message.find("\r\n\r\n");
    auto header_block =
        head_end == std::string_view::npos ? inner_message : inner_message.substr(0, head_end);

    std::string out;
    for (auto line : kept_header_lines(header_block)) {
        out += line;
        out += "\r\n";
    }
    const std::string boundary = new_boundary();
    out += "MIME-Version: 1.0\r\n";
    out +=
        "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" +
        boundary + "\"\r\n";
    out += "\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/pgp-encrypted\r\n";
    out += "\r\n";
    out += "Version: 1\r\n";
    out += "\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
    out += "\r\n";

    std::string body;
    for (std::size_t i = 0; i < armored.size(); ++i) {
        // The CR of a CRLF is skipped because the LF after it writes both characters: "a\r\nb" and
        // "a\nb" both give "a\r\nb", while a lone CR stays.
        if (armored[i] == '\r' && i + 1 < armored.size() && armored[i + 1] == '\n')
            continue;
        if (armored[i] == '\n')
            body += "\r\n";
        else
            body += armored[i];
    }
    out += pgp::trim_unicode_space_end(body);
    out += "\r\n";
    out += "--" + boundary + "--\r\n";
    return out;
}

} // namespace orvan::crypto
