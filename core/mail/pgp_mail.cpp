#include "mail/pgp_mail.hpp"

#include "common/text.hpp"
#include "mail/message_reader.hpp"

#include <algorithm>

namespace orvan::mail {

bool is_openpgp_message(std::string_view header, std::string_view text) {
    if (text.find("-----BEGIN PGP MESSAGE-----") != std::string_view::npos)
        return true;
    // Every message synced is asked about, nearly none is one: a header
    // without the type's name anywhere is not split into lines and fields
    // (the type's value is its bytes as sent, on one line).
    constexpr std::string_view kType = "multipart/encrypted";
    const auto found =
        std::search(header.begin(), header.end(), kType.begin(), kType.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    if (found == header.end())
        return false;
    auto type = header_field(header_section_lines(header), "Content-Type");
    if (!type)
        return false;
    auto params = parse_header_params(*type);
    auto protocol = params.param("protocol");
    return ascii_iequals(trim_white_space(params.value), "multipart/encrypted") && protocol &&
           ascii_iequals(trim_white_space(*protocol), "application/pgp-encrypted");
}

} // namespace orvan::mail
