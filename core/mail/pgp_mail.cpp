#include "mail/pgp_mail.hpp"

#include "common/text.hpp"
#include "mail/message_reader.hpp"

namespace orvan::mail {

bool is_openpgp_message(std::string_view header, std::string_view text) {
    if (text.find("-----BEGIN PGP MESSAGE-----") != std::string_view::npos)
        return true;
    // Every message synced is asked about, nearly none is one: a header
    // without the type's name anywhere is not split into lines and fields
    // (the type's value is its bytes as sent, on one line). The name is
    // looked for at each "/", which few header bytes are.
    bool named = false;
    for (std::size_t slash = header.find('/'); !named && slash != std::string_view::npos;
         slash = header.find('/', slash + 1))
        named = slash >= 9 && ascii_iequals(header.substr(slash - 9, 9), "multipart") &&
                ascii_iequals(header.substr(slash + 1, 9), "encrypted");
    if (!named)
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
