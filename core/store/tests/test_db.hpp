#pragma once

#include "store/database.hpp"
#include "store/open.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The index words the full-text index holds for message row `id`, in their
// order, joined by single spaces: what message_fts_tokens made for the row.
std::string indexed_words(Database& db, std::int64_t id);

// Fails the test unless the full-text index holds exactly the entries the
// message rows give (subject, snippet, and the index words the row keeps or
// else those made from it), and passes its own integrity check. Catches an
// entry left behind by a delete given other words than the row went in with.
// The index of word starts must hold for each row the starts of exactly the
// words the full-text index holds for it.
void expect_index_matches_rows(Database& db);

// The steps of the plan SQLite makes for the statement, one a line; empty
// (and the test failed) when it cannot make one.
template <class... Args>
std::string query_plan(Database& db, std::string_view sql, const Args&... args) {
    auto plan = db.query_list(
        "EXPLAIN QUERY PLAN " + std::string(sql), [](Statement& s) { return s.text(3); }, args...);
    EXPECT_TRUE(plan) << plan.error().text();
    std::string steps;
    for (const std::string& step : plan.value_or(std::vector<std::string>{}))
        steps += step + "\n";
    return steps;
}

} // namespace orvan::store::test
