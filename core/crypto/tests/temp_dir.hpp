/*
 * Gives a test its own folder for as long as the object lives.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvan::crypto::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvan-crypto-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
        path_ = ::mkdtemp(tmpl.data());
    }
    // Owner access is restored first, in case a test took it away. The error_code overloads keep
    // cleanup failures from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace orvan::crypto::testing
