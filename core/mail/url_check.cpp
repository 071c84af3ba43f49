#include "mail/url_check.hpp"

#include "mail/text_util.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvan::mail {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    return is_digit(c) ? c - '0' : ascii_lower_char(c) - 'a' + 10;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex_digit(s[i + 1]) &&
            is_ascii_hex_digit(s[i + 2])) {
            out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Whether a name is plain ASCII that UTS 46 leaves as it is apart from
// letter case and finds nothing wrong with: labels of 1 to 63 letters,
// digits and inner hyphens, no "--" in the third and fourth place (so no
// "xn--" label), 253 bytes at most.
bool is_plain_ascii_name(std::string_view domain) {
    if (domain.empty() || domain.size() > 253)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        char c = i < domain.size() ? domain[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || domain[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (c == '-') {
            if (label == 0 || (label == 2 && i + 1 < domain.size() && domain[i + 1] == '-'))
                return false;
        } else if (!is_alpha(c) && !is_digit(c)) {
            return false;
        }
        ++label;
    }
    return true;
}

// The URL standard's domain to ASCII: UTS 46 without transitional
// processing and without the DNS length and hyphen checks.
bool domain_to_ascii(const std::string& domain, std::string& ascii) {
    // Most names in mail are plain ASCII, which the converter would only
    // lower-case, at the cost of a round through UTF-16.
    if (is_plain_ascii_name(domain)) {
        ascii.resize(domain.size());
        std::transform(domain.begin(), domain.end(), ascii.begin(), ascii_lower_char);
        return true;
    }
    // One converter for the process: ICU's UTS 46 objects are immutable and
    // may be used from several threads at once.
    static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
        UErrorCode open_status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &open_status);
        return std::unique_ptr<UIDNA, decltype(&uidna_close)>(
            U_FAILURE(open_status) ? nullptr : opened, &uidna_close);
    }();
    if (!idna)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    std::vector<char> buf(domain.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), int32_t(domain.size()),
                                            buf.data(), int32_t(buf.size()), &info, &status);
    if (U_FAILURE(status))
        return false;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (info.errors & ~kIgnored)
        return false;
    ascii.assign(buf.data(), std::size_t(length));
    return true;
}

bool is_forbidden_domain_char(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
bool parse_ipv4_number(std::string_view part, uint64_t& value) {
    if (part.empty())
        return false;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && ascii_lower_char(part[1]) == 'x') {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    value = 0;
    for (char c : part) {
        int d = radix == 16 ? (is_ascii_hex_digit(c) ? hex_value(c) : -1)
                            : (is_digit(c) ? c - '0' : -1);
        if (d < 0 || d >= radix)
            return false;
        value = value * radix + d;
        if (value > 0xFFFFFFFFull)
            value = 0x100000000ull; // saturate: too large either way
    }
    return true;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_digit(c);
        if (digits)
            return true;
    }
    uint64_t ignored;
    return last.size() >= 2 && last[0] == '0' && ascii_lower_char(last[1]) == 'x' &&
           parse_ipv4_number(last, ignored);
}

// The address an IPv4 host in any of its forms (dotted, decimal, octal,
// hexadecimal, fewer than four parts) stands for.
std::optional<uint32_t> ipv4_value(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        uint64_t n;
        if (!parse_ipv4_number(part, n))
            return std::nullopt;
        numbers.push_back(n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size()))))
        return std::nullopt;
    uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        value += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(value);
}

bool valid_ipv4(std::string_view host) {
    return ipv4_value(host).has_value();
}

// The host of a special URL (http, https) after the scheme's colon.
bool valid_special_authority(std::string_view rest) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        std::string address(host.substr(1, close - 1));
        in6_addr ignored;
        if (inet_pton(AF_INET6, address.c_str(), &ignored) != 1)
            return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return false;
        port = after.empty() ? after : after.substr(1);
        host = host.substr(0, close + 1);
    } else {
        std::size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (host.empty())
            return false;
        std::string ascii;
        if (!domain_to_ascii(percent_decode(host), ascii) || ascii.empty())
            return false;
        for (unsigned char c : ascii)
            if (is_forbidden_domain_char(c))
                return false;
        if (ends_in_a_number(ascii) && !valid_ipv4(ascii))
            return false;
    }
    uint32_t port_value = 0;
    for (char c : port) {
        if (!is_digit(c))
            return false;
        port_value = port_value * 10 + uint32_t(c - '0');
        if (port_value > 65535)
            return false;
    }
    return true;
}

} // namespace

namespace {

// Where the scheme of a URL text without blanks ends (its ":"), or npos when
// it has none and is a relative reference.
std::size_t scheme_end(std::string_view url) {
    if (url.empty() || !is_alpha(url[0]))
        return std::string_view::npos;
    std::size_t i = 1;
    while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
        ++i;
    if (i == url.size() || url[i] != ':')
        return std::string_view::npos;
    return i;
}

// The parser first drops leading and trailing C0 controls and spaces, and
// tabs and line breaks anywhere, so "java\tscript:" is a scheme too.
std::string without_blanks(std::string_view value) {
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20)
        value.remove_prefix(1);
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20)
        value.remove_suffix(1);
    std::string url;
    url.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r')
            url += c;
    return url;
}

} // namespace

std::string normalise_url_text(std::string_view value) {
    std::string url = without_blanks(value);
    std::size_t end = scheme_end(url);
    if (end != std::string_view::npos)
        std::transform(url.begin(), url.begin() + std::ptrdiff_t(end), url.begin(),
                       ascii_lower_char);
    // Spaces and controls left inside travel percent-encoded, as the parser
    // writes them into a path or query.
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

UrlCheck check_url(std::string_view value) {
    std::string url = without_blanks(value);
    std::size_t i = scheme_end(url);
    if (i == std::string_view::npos)
        return {UrlCheck::Kind::Relative, {}};
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k)
        scheme += ascii_lower_char(url[k]);
    bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                   scheme == "ftp";
    if (special && !valid_special_authority(std::string_view(url).substr(i + 1)))
        return {UrlCheck::Kind::Invalid, std::move(scheme)};
    return {UrlCheck::Kind::Absolute, std::move(scheme)};
}

std::optional<std::string> url_domain_to_ascii(std::string_view domain) {
    std::string ascii;
    if (!domain_to_ascii(std::string(domain), ascii))
        return std::nullopt;
    return ascii;
}

std::optional<std::string> normalise_url_host(std::string_view host) {
    if (host.empty())
        return std::nullopt;
    std::string ascii;
    if (!domain_to_ascii(percent_decode(host), ascii) || ascii.empty())
        return std::nullopt;
    for (unsigned char c : ascii)
        if (is_forbidden_domain_char(c))
            return std::nullopt;
    if (!ends_in_a_number(ascii))
        return ascii;
    auto value = ipv4_value(ascii);
    if (!value)
        return std::nullopt;
    return std::to_string(*value >> 24) + "." + std::to_string((*value >> 16) & 0xFF) + "." +
           std::to_string((*value >> 8) & 0xFF) + "." + std::to_string(*value & 0xFF);
}

bool is_http_url(std::string_view value) {
    UrlCheck check = check_url(value);
    return check.kind == UrlCheck::Kind::Absolute &&
           (check.scheme == "http" || check.scheme == "https");
}

} // namespace orvan::mail
