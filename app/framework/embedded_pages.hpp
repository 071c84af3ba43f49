#pragma once

// The front end's built files as the executable carries them: each file one
// Brotli stream, looked up by its path. orvan_embed_pages (CMake) generates
// the table from a folder at build time; the library it makes defines
// embedded_pages(), so which pages a program serves is decided by the pages
// library it links.

#include <cstddef>
#include <span>
#include <string_view>

namespace orvan::framework {

struct EmbeddedFile {
    // Begins with "/": "/index.html", "/assets/main-1a2b3c4d.js".
    std::string_view path;
    // Decided at build time from the file's extension; never sniffed.
    std::string_view content_type;
    std::string_view brotli;
    std::size_t size = 0; // uncompressed
};

struct EmbeddedPages {
    // Sorted by path, in byte order.
    std::span<const EmbeddedFile> files;
    // "'sha256-<base64>'" of every .js file, sorted: the sources the page
    // policy adds to "script-src" so that only the bundled scripts run.
    std::span<const std::string_view> script_hashes;
};

// Defined by the generated source of a pages library.
const EmbeddedPages& embedded_pages();

} // namespace orvan::framework
