// Build-time tool of orvan_embed_pages: reads every file of a folder and
// writes a C++ source holding each file as one Brotli stream, its content
// type and the policy hash of every script.
//
//   orvan_embed_pages_tool <folder> <output.cpp>
//
// The output starts with a digest of its inputs and is left untouched when
// the digest has not changed, so that a build that runs the tool every time
// compiles the table only when a page changed.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bumped when the generated source changes shape, so that an old output is
// rewritten.
constexpr std::string_view kFormat = "orvan-embedded-pages 2";

struct InputFile {
    std::string path; // "/assets/x.js"
    std::string bytes;
};

struct TypeByExtension {
    std::string_view extension;
    std::string_view type;
};

// The types the front end's build produces. Anything else is served as
// bytes, never as a page.
constexpr std::array kTypes{
    TypeByExtension{"html", "text/html"},        TypeByExtension{"js", "text/javascript"},
    TypeByExtension{"mjs", "text/javascript"},   TypeByExtension{"css", "text/css"},
    TypeByExtension{"json", "application/json"}, TypeByExtension{"svg", "image/svg+xml"},
    TypeByExtension{"png", "image/png"},         TypeByExtension{"jpg", "image/jpeg"},
    TypeByExtension{"jpeg", "image/jpeg"},       TypeByExtension{"gif", "image/gif"},
    TypeByExtension{"webp", "image/webp"},       TypeByExtension{"ico", "image/x-icon"},
    TypeByExtension{"woff2", "font/woff2"},      TypeByExtension{"woff", "font/woff"},
    TypeByExtension{"ttf", "font/ttf"},          TypeByExtension{"txt", "text/plain"},
    TypeByExtension{"map", "application/json"},  TypeByExtension{"wasm", "application/wasm"},
};

std::string_view content_type(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string extension(path.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& entry : kTypes)
        if (entry.extension == extension)
            return entry.type;
    return "application/octet-stream";
}

bool is_script(std::string_view type) {
    return type == "text/javascript";
}

bool is_text(std::string_view type) {
    return type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string script_hash(const std::string& bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    std::array<char,
               sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
        text{};
    sodium_bin2base64(text.data(), text.size(), digest.data(), digest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(text.data()) + "'";
}

std::string inputs_digest(const std::vector<InputFile>& files) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    auto add = [&](std::string_view part) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                                  part.size());
        const unsigned char end = 0;
        crypto_hash_sha256_update(&state, &end, 1);
    };
    add(kFormat);
    for (const auto& file : files) {
        add(file.path);
        add(std::to_string(file.bytes.size()));
        add(file.bytes);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex(digest.data(), digest.size());
}

bool compress(const std::string& bytes, bool text, std::string& out) {
    out.resize(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

// Every byte as \xHH, so that no escape runs into the character after it.
void write_literal(std::ostream& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    constexpr std::size_t per_line = 32;
    if (bytes.empty()) {
        out << "\"\"";
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % per_line == 0)
            out << (i == 0 ? "\"" : "\"\n    \"");
        const auto c = static_cast<unsigned char>(bytes[i]);
        out << "\\x" << digits[c >> 4] << digits[c & 15];
    }
    out << '"';
}

// Paths go into string literals: keep them to characters that need no
// escaping there and mean the same in a URL.
bool is_plain_path(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' && c != '?' && c != '#';
    });
}

int fail(const std::string& text) {
    std::fprintf(stderr, "orvan_embed_pages_tool: %s\n", text.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return fail("usage: orvan_embed_pages_tool <folder> <output.cpp>");
    if (sodium_init() < 0)
        return fail("libsodium did not start");
    const fs::path folder = argv[1];
    const fs::path output = argv[2];

    std::error_code error;
    if (!fs::is_directory(folder, error))
        return fail("not a folder: " + folder.string());
    std::vector<InputFile> files;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        // Hidden entries (a build's stamp, an editor's swap file) are no pages.
        if (name.starts_with('.')) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            return fail("cannot read " + it->path().string());
        std::string path = "/" + it->path().lexically_relative(folder).generic_string();
        if (!is_plain_path(path))
            return fail("a page file name must be plain ASCII without quotes or URL syntax: " +
                        path);
        files.push_back({std::move(path), std::move(bytes)});
    }
    if (error)
        return fail("cannot list " + folder.string() + ": " + error.message());
    if (files.empty())
        return fail("no files in " + folder.string());
    std::sort(files.begin(), files.end(),
              [](const InputFile& a, const InputFile& b) { return a.path < b.path; });

    const std::string first_line = "// input " + inputs_digest(files);
    {
        std::ifstream old(output);
        std::string line;
        if (old && std::getline(old, line) && line == first_line)
            return 0;
    }

    std::ostringstream source;
    source << first_line << "\n"
           << "// Generated by orvan_embed_pages from " << folder.filename().string()
           << "; do not edit.\n"
           << "#include \"framework/embedded_pages.hpp\"\n\n"
           << "namespace {\n\nusing orvan::framework::EmbeddedFile;\n\n";
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto type = content_type(files[i].path);
        std::string compressed;
        if (!compress(files[i].bytes, is_text(type), compressed))
            return fail("Brotli could not compress " + files[i].path);
        if (is_script(type))
            hashes.push_back(script_hash(files[i].bytes));
        // The size is given: the stream holds NUL bytes.
        source << "// " << files[i].path << "\nconstexpr std::string_view file" << i << "{\n    ";
        write_literal(source, compressed);
        source << ",\n    " << compressed.size() << "};\n\n";
    }
    std::sort(hashes.begin(), hashes.end());

    source << "constexpr EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        source << "    {\"" << files[i].path << "\", \"" << content_type(files[i].path)
               << "\", file" << i << ", " << files[i].bytes.size() << "},\n";
    source << "};\n\n";
    if (hashes.empty()) {
        source << "constexpr std::span<const std::string_view> script_hashes{};\n";
    } else {
        source << "constexpr std::string_view script_hashes[] = {\n";
        for (const auto& hash : hashes)
            source << "    \"" << hash << "\",\n";
        source << "};\n";
    }
    source << "\n} // namespace\n\n"
           << "const orvan::framework::EmbeddedPages& orvan::framework::embedded_pages() {\n"
           << "    static constexpr EmbeddedPages pages{files, script_hashes};\n"
           << "    return pages;\n"
           << "}\n";

    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source.str();
        if (!out.flush())
            return fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, output, error);
    if (error)
        return fail("cannot write " + output.string() + ": " + error.message());
    return 0;
}
