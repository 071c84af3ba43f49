#pragma once

#include "store/accounts.hpp"
#include "store/open.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvan::sync::testing {

// An in-memory store holding one account, for the stages that can be
// tested without a server.
struct MemoryStore {
    std::unique_ptr<store::Database> db;
    std::int64_t account_id = 0;
};

inline MemoryStore open_memory_store() {
    MemoryStore out;
    auto db = store::open_database(store::kMemoryPath, std::string(64, 'a'));
    EXPECT_TRUE(db) << db.error().text();
    if (!db)
        return out;
    store::NewAccount account;
    account.uuid = "a";
    account.email = "a@example.com";
    account.cred_ref = "a";
    auto account_id = store::insert_account(**db, account);
    EXPECT_TRUE(account_id) << account_id.error().text();
    out.db = std::move(*db);
    out.account_id = account_id.value_or(0);
    return out;
}

} // namespace orvan::sync::testing
