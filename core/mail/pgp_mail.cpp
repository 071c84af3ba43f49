#include "mail/pgp_mail.hpp"

#include "common/text.hpp"
#include "mail/message_reader.hpp"

namespace orvan::mail {

bool is_openpgp_message(std::string_view header, std::string_view text) {
    if (text.find("-----BEGIN PGP MESSAGE-----") != std::string_view::npos)
        return true;
    auto type = header_field(header_section_lines(header), "Content-Type");
    if (!type)
        return false;
    auto params = parse_header_params(*type);
    auto protocol = params.param("protocol");
    return ascii_iequals(trim_white_space(params.value), "multipart/encrypted") && protocol &&
           ascii_iequals(trim_white_space(*protocol), "application/pgp-encrypted");
}

} // namespace orvan::mail
