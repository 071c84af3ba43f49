#pragma once

#include "store/database.hpp"
#include "store/open.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace orvan::store::test {

inline const std::string kKeyHex(64, 'a');
inline const std::string kOtherKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A fresh temporary folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A keyed, migrated database in a temporary folder.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    Database& db() { return *db_; }
    void reopen();

    // Inserts an account with the given uuid and answers its id.
    std::int64_t add_account(const std::string& uuid = "acct-1");

    TempDir dir_;
    std::string path_;
    std::unique_ptr<Database> db_;
};

// Reads one integer or fails the test.
std::int64_t scalar(Database& db, const std::string& sql);

} // namespace orvan::store::test
