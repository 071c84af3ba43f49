#pragma once

// What the updater's tests share: temporary folders, files, a minisign key
// pair of their own made and used through the `minisign` tool, and the
// stand-in programs built beside the tests.

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::updater::testing_support {

namespace fs = std::filesystem;

inline const char* kMinisign = "/usr/bin/minisign";

using orvan::testing::put_file;
using orvan::testing::slurp_file;
using orvan::testing::TempDir;

inline std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(slurp_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A copy of a program grown to `size` bytes with zeros at its end, which the
// loader never reads: a package above the download's minimum size.
inline void padded_copy(const fs::path& from, const fs::path& to, std::size_t size) {
    std::string bytes = slurp_file(from);
    if (bytes.size() < size)
        bytes.resize(size, '\0');
    put_file(to, bytes);
    fs::permissions(to, fs::perms::owner_all);
}

// A key pair made by the minisign tool, without a password.
class MinisignKey {
public:
    MinisignKey() {
        auto r =
            orvan::testing::run_program({kMinisign, "-G", "-W", "-p", (dir_ / "key.pub").string(),
                                         "-s", (dir_ / "key.sec").string()});
        if (r.exit_status != 0)
            throw std::runtime_error("minisign -G failed: " + r.output);
        auto lines = read_lines(dir_ / "key.pub");
        if (lines.size() < 2)
            throw std::runtime_error("no public key from minisign");
        public_key_ = lines[1];
    }

    // The base64 line of the public key.
    const std::string& public_key() const { return public_key_; }
    fs::path public_key_file() const { return dir_ / "key.pub"; }

    // The .minisig text of `message`: prehashed unless `legacy`.
    std::string sign(std::string_view message, bool legacy = false,
                     const std::string& trusted_comment = "orvan test") const {
        fs::path file = dir_ / ("message" + std::to_string(counter_++));
        put_file(file, message);
        std::vector<std::string> args{kMinisign, "-S",          "-s", (dir_ / "key.sec").string(),
                                      "-m",      file.string(), "-t", trusted_comment};
        if (legacy)
            args.insert(args.begin() + 2, "-l");
        auto r = orvan::testing::run_program(args);
        if (r.exit_status != 0)
            throw std::runtime_error("minisign -S failed: " + r.output);
        return slurp_file(file.string() + ".minisig");
    }

    // Whether `minisign -V` accepts the signature text for the message.
    bool minisign_accepts(std::string_view message, std::string_view signature) const {
        fs::path file = dir_ / ("checked" + std::to_string(counter_++));
        put_file(file, message);
        put_file(file.string() + ".minisig", signature);
        auto r = orvan::testing::run_program(
            {kMinisign, "-V", "-q", "-P", public_key_, "-m", file.string()});
        return r.exit_status == 0;
    }

private:
    TempDir dir_;
    std::string public_key_;
    mutable int counter_ = 0;
};

} // namespace orvan::updater::testing_support
