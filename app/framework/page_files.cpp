/*
 * Maps a request URI to an embedded file and builds the policy text for the pages. A request
 * passes through page_request_path, find_page_file and inflate_page_file in that order, and each
 * can end it with an empty result or an error. page_policy stands apart: it splits a policy into
 * directives, extends the script sources and joins it again. Nothing here keeps state between
 * calls.
 */
#include "framework/page_files.hpp"

#include "common/hex.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <vector>

namespace orvan::framework {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The tokens are views into the text passed in and are valid only as long as its storage.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    while (!(text = trim(text)).empty()) {
        const auto end = text.find_first_of(" \t");
        tokens.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end);
    }
    return tokens;
}

} // namespace

bool is_app_page_uri(std::string_view uri) {
    return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) &&
           uri[kAppOrigin.size()] == '/';
}

std::string app_page_uri(std::string_view page) {
    std::string uri(kAppOrigin);
    if (!page.starts_with('/'))
        uri += '/';
    uri.append(page);
    return uri;
}

std::optional<std::string> page_request_path(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin))
        return std::nullopt;
    std::string_view raw = uri.substr(kAppOrigin.size());
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path as "?" or "#".
    raw = raw.substr(0, raw.find_first_of("?#"));
    if (raw.empty() || raw == "/")
        return "/index.html";
    if (!raw.starts_with('/'))
        return std::nullopt;
    std::string path;
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        // Near the end of the path substr yields fewer than two characters; the size test refuses
        // an empty result.
        const auto byte = hex_decode(raw.substr(i + 1, 2));
        if (!byte || byte->size() != 1)
            return std::nullopt;
        const auto c = static_cast<char>(byte->front());
        // An escaped separator or NUL would name something no file has.
        if (c == '\0' || c == '/')
            return std::nullopt;
        path += c;
        // Skips the two digits: in "/a%20b" the escape starts at 2, i becomes 4 and the loop goes
        // on at "b". Decoded text is not decoded again, so "%2541" gives "%41".
        i += 2;
    }
    return path;
}

// A binary search, so the files must be sorted by path in byte order; otherwise files that exist
// may not be found.
const EmbeddedFile* find_page_file(const EmbeddedPages& pages, std::string_view path) {
    const auto it = std::lower_bound(
        pages.files.begin(), pages.files.end(), path,
        [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
    if (it == pages.files.end() || it->path != path)
        return nullptr;
    return &*it;
}

bool is_html_file(const EmbeddedFile& file) {
    return file.path.ends_with(".html");
}

std::expected<std::string, std::string> inflate_page_file(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Goes in as the room available and comes back as the bytes written. A stream longer than the
    // recorded size fails to decode, a shorter one fails the comparison below.
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(
        file.brotli.size(), reinterpret_cast<const std::uint8_t*>(file.brotli.data()), &decoded,
        reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size)
        return std::unexpected("damaged page file " + std::string(file.path));
    return out;
}

// With no hashes, "default-src 'self';; img-src data:" becomes "default-src 'self'; img-src data:;
// script-src 'self'": the empty directive vanishes and the missing one is added at the end.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes) {
    std::vector<std::vector<std::string_view>> directives;
    while (!base.empty()) {
        const auto end = base.find(';');
        auto tokens = split_tokens(base.substr(0, end));
        if (!tokens.empty())
            directives.push_back(std::move(tokens));
        base = end == std::string_view::npos ? std::string_view{} : base.substr(end + 1);
    }
    // Only the first "script-src" is extended, which is the one browsers obey when a directive is
    // repeated.
    auto script = std::find_if(directives.begin(), directives.end(),
                               [](const auto& d) { return d.front() == "script-src"; });
    if (script == directives.end())
        script = directives.insert(directives.end(), {"script-src"});
    auto& sources = *script;
    if (std::find(sources.begin() + 1, sources.end(), "'self'") == sources.end())
        sources.push_back("'self'");
    if (script_hashes.empty())
        std::erase(sources, "'unsafe-inline'");
    sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());

    std::string policy;
    for (const auto& directive : directives) {
        if (!policy.empty())
            policy += "; ";
        for (std::size_t i = 0; i < directive.size(); ++i) {
            if (i > 0)
                policy += ' ';
            policy.append(directive[i]);
        }
    }
    return policy;
}

} // namespace orvan::framework
