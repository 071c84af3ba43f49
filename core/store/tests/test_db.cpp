#include "test_db.hpp"

#include <cstdlib>
#include <unistd.h>

namespace orvan::store::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvan-store-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (!made)
        std::abort();
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void StoreTest::SetUp() {
    path_ = dir_.file("orvan.db");
    auto opened = open_database(path_, kKeyHex);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
}

void StoreTest::reopen() {
    db_.reset();
    auto opened = open_database(path_, kKeyHex);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
}

std::int64_t StoreTest::add_account(const std::string& uuid) {
    auto r = db_->execute("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                          "VALUES (?1, 'imap', 'password', 'a@example.com', ?1)",
                          uuid);
    EXPECT_TRUE(r) << r.error().text();
    return db_->last_insert_rowid();
}

std::int64_t scalar(Database& db, const std::string& sql) {
    auto v = db.query_int(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().text();
    return v.value_or(-999);
}

} // namespace orvan::store::test
