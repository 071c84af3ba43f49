#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace orvan::testing {

// A private folder (0700) for one test, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* prefix = "orvan-test") {
        auto templ =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(templ.data()))
            path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

// Writes the file whole, creating its folders.
inline void put_file(const std::filesystem::path& path, std::string_view data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The whole file; empty when it cannot be read. Read into room made once
// from the file's size: a stringstream grows by copying what it holds, and
// under the sanitizers it took 40 s of CPU over the few reads of a 200 MB
// program a test makes.
inline std::string slurp_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data;
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(path, ec); !ec)
        data.reserve(static_cast<std::size_t>(size));
    std::string block(1 << 16, '\0');
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        data.append(block.data(), static_cast<std::size_t>(in.gcount()));
    return data;
}

} // namespace orvan::testing
