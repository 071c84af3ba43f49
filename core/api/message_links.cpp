#include "api/message_links.hpp"

#include "common/text.hpp"
#include "common/utf.hpp"
#include "mail/url_check.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <unordered_set>

namespace orvan::api {

namespace {

char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view strip_dots_and_dashes(std::string_view s) {
    while (!s.empty() && (s.front() == '-' || s.front() == '.'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == '-' || s.back() == '.'))
        s.remove_suffix(1);
    return s;
}

std::string_view drop_trailing_dot(std::string_view host) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return host;
}

// The host part of an authority: user information before the last "@" and
// the port after the last ":" removed (an IPv6 literal keeps its colons).
std::string_view authority_host(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos)
        authority = authority.substr(0, colon);
    return authority;
}

// The part after "http:" or "https:" (any letter case) with the slashes and
// backslashes a browser skips there; nothing for another scheme.
std::optional<std::string_view> after_web_scheme(std::string_view url) {
    std::size_t skip = 0;
    if (starts_with_ci(url, "https:"))
        skip = 6;
    else if (starts_with_ci(url, "http:"))
        skip = 5;
    else
        return std::nullopt;
    std::string_view rest = url.substr(skip);
    // "http:host" without slashes is not what this list calls an address.
    if (rest.empty() || (rest.front() != '/' && rest.front() != '\\'))
        return std::nullopt;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    return rest;
}

std::string to_ascii_host(std::string_view host) {
    host = drop_trailing_dot(host);
    if (auto ascii = mail::normalise_url_host(host))
        return std::string(drop_trailing_dot(*ascii));
    // A host the URL parser refuses is compared as written (lower case),
    // which makes it disagree with any name the text shows.
    return ascii_lower(host);
}

// Writing systems whose text is commonly run together with an address
// without a space ("访问www.example.com"): they end a host token.
bool is_run_together_script(char32_t cp) {
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(UChar32(cp), &status);
    if (U_FAILURE(status))
        return false;
    return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
           script == USCRIPT_HANGUL;
}

bool is_token_separator(char32_t cp) {
    switch (cp) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>':
    case '"':
    case '\'':
    case U'，':
    case U'。':
    case U'；':
    case U'：':
    case U'！':
    case U'？':
        return true;
    default:
        // Punctuation of other scripts ("（", "【", "「") ends a token as the
        // ASCII brackets do.
        return is_white_space(cp) ||
               (cp >= 0x80 && (u_ispunct(UChar32(cp)) || is_run_together_script(cp)));
    }
}

bool is_host_char(char32_t cp) {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
               cp == '-' || cp == '.' || cp == '_';
    // Letters and marks of other scripts make internationalised names.
    return u_isalpha(UChar32(cp)) || u_getCombiningClass(UChar32(cp)) != 0 ||
           (U_GET_GC_MASK(UChar32(cp)) & U_GC_M_MASK) != 0;
}

// The host a piece of visible text names, in ASCII, or nothing. A piece
// written as an address names the host of that address; otherwise the
// piece, up to any path, must look like a domain name: a dot, four bytes
// or more, only name characters, not only digits and dots, and no digit
// first (so "3.14" or "2nd.half" name nothing).
std::optional<std::string> text_host(std::string_view piece) {
    if (auto rest = after_web_scheme(piece)) {
        std::string_view authority = rest->substr(0, rest->find_first_of("/\\?#"));
        std::string_view host = authority_host(authority);
        if (host.empty())
            return std::nullopt;
        return to_ascii_host(host);
    }
    piece = strip_dots_and_dashes(piece);
    piece = strip_dots_and_dashes(piece.substr(0, piece.find_first_of("/\\?#")));
    if (piece.size() < 4 || piece.find('.') == std::string_view::npos)
        return std::nullopt;
    if (piece.front() >= '0' && piece.front() <= '9')
        return std::nullopt;
    bool other_than_number = false;
    bool ascii = true;
    for (std::size_t pos = 0; pos < piece.size();) {
        char32_t cp = next_utf8(piece, pos);
        if (!is_host_char(cp))
            return std::nullopt;
        if (cp >= 0x80)
            ascii = false;
        if (!(cp == '.' || (cp >= '0' && cp <= '9')))
            other_than_number = true;
    }
    if (!other_than_number)
        return std::nullopt;
    if (ascii)
        return std::string(drop_trailing_dot(ascii_lower(piece)));
    auto converted = mail::normalise_url_host(piece);
    if (!converted)
        return std::nullopt;
    return std::string(drop_trailing_dot(*converted));
}

bool is_subdomain_of(std::string_view name, std::string_view parent) {
    return name.size() > parent.size() + 1 && name.ends_with(parent) &&
           name[name.size() - parent.size() - 1] == '.';
}

bool hosts_agree(std::string_view shown, std::string_view host) {
    return shown == host || is_subdomain_of(host, shown) || is_subdomain_of(shown, host);
}

// "&nbsp;", "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;" decoded in one
// left-to-right pass; any other reference stays as written.
std::string decode_visible_text(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
        {"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"},
        {"&gt;", ">"},   {"&quot;", "\""}, {"&#39;", "'"},
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [ref, value] : kRefs) {
                if (text.substr(i, ref.size()) == ref) {
                    out += value;
                    i += ref.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

// The value of the first "href" attribute of an opening tag, read from the
// tag as written; `lower` is the same tag with ASCII letters lower-cased.
std::optional<std::string_view> href_value(std::string_view tag, std::string_view lower) {
    std::size_t at = 0;
    while (true) {
        at = lower.find("href", at);
        if (at == std::string_view::npos)
            return std::nullopt;
        if (at > 0 && (lower[at - 1] == ' ' || lower[at - 1] == '\t'))
            break;
        at += 4;
    }
    std::size_t eq = lower.find('=', at + 4);
    if (eq == std::string_view::npos)
        return std::nullopt;
    std::size_t start = eq + 1;
    while (start < tag.size() && (tag[start] == ' ' || tag[start] == '\t' || tag[start] == '\n' ||
                                  tag[start] == '\r' || tag[start] == '\f'))
        ++start;
    if (start < tag.size() && (tag[start] == '"' || tag[start] == '\'')) {
        std::size_t close = tag.find(tag[start], start + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        return tag.substr(start + 1, close - start - 1);
    }
    std::size_t end = tag.find_first_of(" \t\n\r\f>", start);
    if (end == std::string_view::npos)
        end = tag.size();
    return tag.substr(start, end - start);
}

void collect_anchors(std::string_view html, std::vector<MessageLinkDto>& links,
                     std::unordered_set<std::string>& seen) {
    if (html.size() < 3)
        return;
    std::string lower(html);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower_char);
    std::size_t pos = 0;
    while (pos < lower.size()) {
        std::size_t start = pos;
        if (!(lower.compare(pos, 3, "<a ") == 0 || lower.compare(pos, 3, "<a>") == 0))
            start = lower.find("<a ", pos);
        if (start == std::string::npos)
            return;
        std::size_t tag_end = lower.find('>', start);
        if (tag_end == std::string::npos)
            return;
        std::string_view tag = html.substr(start, tag_end + 1 - start);
        std::string_view lower_tag = std::string_view(lower).substr(start, tag.size());
        std::size_t close = lower.find("</a>", tag_end + 1);
        std::size_t text_end = close == std::string::npos ? html.size() : close;
        std::string visible =
            decode_visible_text(trim_white_space(html.substr(tag_end + 1, text_end - tag_end - 1)));
        if (auto href = href_value(tag, lower_tag)) {
            std::string url(trim_white_space(*href));
            if (!url.empty() && seen.insert(url).second) {
                bool risky = is_risky_anchor(url, visible);
                links.push_back({std::move(url), std::move(visible), risky});
            }
        }
        if (close == std::string::npos || lower.size() - (close + 4) < 3)
            return;
        pos = close + 4;
    }
}

bool ends_run(char32_t cp) {
    return cp == ')' || cp == '>' || cp == '"' || is_white_space(cp);
}

void collect_body_addresses(std::string_view body, std::vector<MessageLinkDto>& links,
                            std::unordered_set<std::string>& seen) {
    std::unordered_set<std::string_view> recorded;
    // The next "http://" and "https://" are remembered between runs, so a
    // body with many of one and few of the other is read once.
    std::size_t next_http = body.find("http://");
    std::size_t next_https = body.find("https://");
    std::size_t pos = 0;
    while (true) {
        if (next_http != std::string_view::npos && next_http < pos)
            next_http = body.find("http://", pos);
        if (next_https != std::string_view::npos && next_https < pos)
            next_https = body.find("https://", pos);
        std::size_t start = std::min(next_http, next_https);
        if (start == std::string_view::npos)
            return;
        std::size_t end = start;
        while (end < body.size()) {
            // ASCII decided here without decoding: most of an address is ASCII.
            if (auto b = static_cast<unsigned char>(body[end]); b < 0x80) {
                if (ends_run(b))
                    break;
                ++end;
                continue;
            }
            std::size_t at = end;
            char32_t cp = next_utf8(body, at);
            if (ends_run(cp))
                break;
            end = at;
        }
        std::string_view run = body.substr(start, end - start);
        while (!run.empty() &&
               std::string_view(",.!:;?").find(run.back()) != std::string_view::npos)
            run.remove_suffix(1);
        if (recorded.insert(run).second && seen.insert(std::string(run)).second)
            links.push_back({std::string(run), "", false});
        pos = end;
    }
}

// The escaped addresses the page marks, sorted, for the longest one that
// starts at a position of the text.
class AddressSet {
public:
    explicit AddressSet(const std::vector<MessageLinkDto>& links) {
        for (const auto& link : links)
            if (after_web_scheme(link.url))
                sorted_.push_back(escape_html_text(link.url));
        std::sort(sorted_.begin(), sorted_.end());
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
        for (const auto& address : sorted_)
            first_[static_cast<unsigned char>(address.front())] = true;
    }

    bool empty() const { return sorted_.empty(); }
    bool may_start(char c) const { return first_[static_cast<unsigned char>(c)]; }

    // The length of the longest address that `text` begins with, or 0.
    // The greatest address not above the probe either begins it or shares
    // a prefix with it that bounds every address that could.
    std::size_t longest_prefix(std::string_view text) const {
        std::string_view probe = text;
        while (!probe.empty()) {
            auto it =
                std::upper_bound(sorted_.begin(), sorted_.end(), probe,
                                 [](std::string_view p, const std::string& s) { return p < s; });
            if (it == sorted_.begin())
                return 0;
            --it;
            if (probe.starts_with(*it))
                return it->size();
            std::size_t common = 0;
            while (common < it->size() && common < probe.size() && (*it)[common] == probe[common])
                ++common;
            probe = probe.substr(0, common);
        }
        return 0;
    }

private:
    std::vector<std::string> sorted_;
    bool first_[256] = {};
};

void append_marked(std::string& page, std::string_view escaped, const AddressSet& addresses) {
    if (addresses.empty()) {
        page += escaped;
        return;
    }
    std::size_t copied = 0;
    for (std::size_t i = 0; i < escaped.size();) {
        std::size_t length =
            addresses.may_start(escaped[i]) ? addresses.longest_prefix(escaped.substr(i)) : 0;
        if (length == 0) {
            ++i;
            continue;
        }
        std::string_view address = escaped.substr(i, length);
        page.append(escaped.substr(copied, i - copied));
        page += "<a ";
        page += kDeferredAddressAttribute;
        page += "=\"";
        page += address;
        page += "\">";
        page += address;
        page += "</a>";
        i += length;
        copied = i;
    }
    page.append(escaped.substr(copied));
}

} // namespace

nlohmann::ordered_json to_json(const MessageLinkDto& link) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["url"] = link.url;
    out["text"] = link.text;
    out["risky"] = link.risky;
    return out;
}

std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::optional<std::string> link_host(std::string_view url) {
    // A browser drops tabs and line breaks anywhere in an address.
    std::string cleaned;
    cleaned.reserve(url.size());
    for (char c : trim_white_space(url))
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    auto rest = after_web_scheme(cleaned);
    if (!rest)
        return std::nullopt;
    std::string_view authority = rest->substr(0, rest->find_first_of("/\\?#"));
    std::string_view host = authority_host(authority);
    if (host.empty())
        return std::nullopt;
    return to_ascii_host(host);
}

bool is_risky_anchor(std::string_view url, std::string_view visible_text) {
    auto host = link_host(url);
    if (!host)
        return false;
    std::size_t pos = 0;
    std::size_t piece_start = 0;
    while (pos <= visible_text.size()) {
        std::size_t here = pos;
        bool at_end = pos == visible_text.size();
        char32_t cp = at_end ? U' ' : next_utf8(visible_text, pos);
        if (at_end)
            ++pos;
        if (!is_token_separator(cp))
            continue;
        std::string_view piece = visible_text.substr(piece_start, here - piece_start);
        piece_start = pos;
        if (piece.empty())
            continue;
        auto shown = text_host(piece);
        if (shown && !shown->empty() && !hosts_agree(*shown, *host))
            return true;
    }
    return false;
}

std::vector<MessageLinkDto> collect_message_links(const std::optional<std::string>& safe_html,
                                                  std::string_view body_text) {
    std::vector<MessageLinkDto> links;
    std::unordered_set<std::string> seen;
    if (safe_html)
        collect_anchors(*safe_html, links, seen);
    collect_body_addresses(body_text, links, seen);
    return links;
}

std::string build_plain_html(std::string_view body_text, const std::vector<MessageLinkDto>& links) {
    bool cut = false;
    if (body_text.size() > kPlainPageMaxBodyBytes) {
        std::size_t keep = kPlainPageMaxBodyBytes;
        // Never end inside a UTF-8 sequence.
        while (keep > 0 && (static_cast<unsigned char>(body_text[keep]) & 0xC0) == 0x80)
            --keep;
        body_text = body_text.substr(0, keep);
        cut = true;
    }
    AddressSet addresses(links);
    std::string page;
    page.reserve(kPlainPageHead.size() + body_text.size() + body_text.size() / 4 + 64);
    page += kPlainPageHead;
    std::size_t start = 0;
    while (start < body_text.size()) {
        std::size_t newline = body_text.find('\n', start);
        std::size_t end = newline == std::string_view::npos ? body_text.size() : newline;
        std::string_view line = body_text.substr(start, end - start);
        if (newline != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        page += kPlainParagraphOpen;
        append_marked(page, escape_html_text(line), addresses);
        page += "</p>";
        if (newline == std::string_view::npos)
            break;
        start = newline + 1;
    }
    if (cut) {
        page += kPlainParagraphOpen;
        page += kPlainPageCutNote;
        page += "</p>";
    }
    page += kPlainPageTail;
    return page;
}

} // namespace orvan::api
